// The Salesforce query, the HubSpot token refresh and the limits of every
// CRM request against fakes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>

#include "config/config.h"
#include "crm/crm.h"
#include "crm/provider_settings.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"

namespace crm {
namespace {

// Fixture with a local server that answers each GET and POST with `status_` and `reply_` and
// records what it was sent. A test sets the reply, makes a CRM call against `fake_.url(...)` and
// then looks at the recorded request.
class QueriesTest : public testing::CrmTest {
 protected:
  void SetUp() override {
    // Runs on the server's side for each request and reads `status_` and `reply_` at that moment,
    // so a test can change them between calls without restarting the server. The lock keeps
    // overlapping requests from mixing their records.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      // The target is the path and query as sent, still percent-encoded, which the encoding test
      // needs.
      target_ = req.target;
      body_ = req.body;
      headers_ = req.headers;
      res.status = status_;
      res.set_content(reply_, "application/json");
    };
    fake_.server().Get(".*", handler);
    fake_.server().Post(".*", handler);
    // Started only after both routes are in place, so that no request can arrive before there is a
    // handler for it.
    fake_.start();
  }

  // Gives requests with different signatures one shape, so a test can run them all in one loop.
  // The name is also the key into the tests' `error_start` maps, so the two must match exactly.
  struct CrmCall {
    const char* name;
    std::function<Result<std::string>(const std::string& base, const RequestLimits&)> call;
  };
  // Every CRM request that reads a reply, each sent to `base`.
  std::vector<CrmCall> every_crm_call() {
    return {
        {"Salesforce query",
         [](const std::string& base, const RequestLimits& l) {
           return crm_query_salesforce("t", base, "SELECT Id FROM Lead", l);
         }},
        {"HubSpot search",
         [](const std::string& base, const RequestLimits& l) {
           return crm_query_hubspot("t", base, "Contact", "find Doe", l);
         }},
        {"HubSpot count",
         [](const std::string& base, const RequestLimits& l) {
           // The wording picks the request: "how many" leads to the count, while "find Doe" above
           // leads to the search, as their different error texts show.
           return crm_query_hubspot("t", base, "Deal", "how many deals", l);
         }},
        {"HubSpot token refresh",
         [this](const std::string& base, const RequestLimits& l) -> Result<std::string> {
           // The refresh takes no base address, so the server is passed in through the variable.
           // The caller must have stored a HubSpot client id and secret first, or the call fails
           // before it sends anything.
           env_.set("HS_TOKEN_URL", base + "/oauth/v1/token");
           auto r = refresh_hubspot_token(app_, "r", l);
           // Turns the token result into a plain text result, so that it fits the common shape;
           // the error passes through unchanged.
           if (!r.ok()) return std::move(r).take_error();
           return r->access_token;
         }},
        {"record creation",
         [this](const std::string& base, const RequestLimits& l) {
           // Creation takes its base address inside the record, so a new record is filled in for
           // each call.
           CrmRecordInput record;
           record.provider_name = "SALESFORCE";
           record.object_type = "Lead";
           record.access_token = "t";
           record.base_url = base;
           record.last_name = "Doe";
           return create_crm_record(app_, record, l);
         }},
    };
  }

  fakes::LoopbackServer fake_;
  std::mutex mutex_;
  int requests_ = 0;
  std::string target_;
  std::string body_;
  httplib::Headers headers_;
  int status_ = 200;
  std::string reply_ = R"({"records":[]})";
};

TEST_F(QueriesTest, SalesforceQueryEncodesEveryByteOfTheSoql) {
  struct Case {
    const char* name;
    std::string soql;
    std::string query;
  };
  // Letters, digits and `-._~` stay as they are; all else is encoded byte by byte. A blank becomes
  // %20 and not a plus, and the two bytes of a non-ASCII letter give two groups, %C3%A9.
  const std::vector<Case> cases = {
      {"blanks", "SELECT Id FROM Lead LIMIT 10", "SELECT%20Id%20FROM%20Lead%20LIMIT%2010"},
      {"punctuation", "a'b=c,d%e-f.g_h~i", "a%27b%3Dc%2Cd%25e-f.g_h~i"},
      {"non-ASCII", "\xC3\xA9", "%C3%A9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base ends in extra slashes on purpose: the target checked below has just one slash
    // before `services`.
    auto r = crm_query_salesforce("sf-token", fake_.url("//"), c.soql);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, reply_);
    EXPECT_EQ(target_, "/services/data/v61.0/query?q=" + c.query);
  }
  // These are the headers of the last case's request, as the handler overwrites them each time.
  EXPECT_EQ(headers_.find("Authorization")->second, "Bearer sf-token");
  EXPECT_EQ(headers_.find("Content-Type")->second, "application/json");
}

TEST_F(QueriesTest, SalesforceQueryErrors) {
  reply_ = "";
  // An empty body with status 200 is a success with an empty text, not an error.
  EXPECT_EQ(*crm_query_salesforce("t", fake_.url(""), "q"), "");
  status_ = 404;
  reply_ = "[{\"errorCode\":\"NOT_FOUND\"}]";
  EXPECT_EQ(crm_query_salesforce("t", fake_.url(""), "q").error(),
            "Salesforce query error 404 Not Found: " + reply_);
  status_ = 401;
  EXPECT_EQ(crm_query_salesforce("t", fake_.url(""), "q").error(),
            "Salesforce query error 401 Unauthorized: " + reply_);
  // An empty base, one without a scheme and a port where nothing is expected to listen all fail
  // before there is a status, so they share one prefix.
  for (const char* base : {"", "not-a-url", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    auto r = crm_query_salesforce("t", base, "q");
    // rfind with position 0 can match only at the start, so this is a starts-with check. The rest
    // of the text depends on the cause and is left open.
    EXPECT_EQ(r.error().rfind("Query request failed: ", 0), 0u) << r.error();
  }
}

TEST_F(QueriesTest, AnUnreadableBodyIsAReadFailureNotAStatusError) {
  // A raw server that announces more body than it sends, then hangs up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname then reads back which one it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 1);
  // The socket is already listening when this thread starts, so a client that connects before
  // accept runs waits in the queue and is not refused.
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    // The request is read before the reply is sent, because closing a socket with unread data can
    // reset the connection and lose the reply.
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    // Announces 100 bytes but sends only the 5 of "short". The size passed to write leaves out the
    // array's closing null.
    const char reply[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort";
    (void)::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  auto r = crm_query_salesforce("t", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "q");
  // The thread uses the listening socket, so it has to finish before that is closed.
  server.join();
  ::close(fd);
  // The status was 500, yet the broken body is what gets reported.
  EXPECT_EQ(r.error().rfind("Failed to read response: ", 0), 0u) << r.error();
}

TEST_F(QueriesTest, RefreshNeedsTheStoredSecretAndSendsFourPairs) {
  // A secret given only in the environment is not enough for a refresh: the calls below still fail
  // until one is stored in the config.
  env_.set("HS_CLIENT_SECRET", "env-only");
  env_.set("HS_TOKEN_URL", fake_.url("/oauth/v1/token"));
  const std::string no_secret =
      "HubSpot client_secret is required for token refresh but not found in config. Please "
      "re-authenticate.";
  // The secret error comes first, whatever the client id.
  ::testing::internal::CaptureStderr();
  // Neither id nor secret is stored yet, and the secret's error is the one returned.
  EXPECT_EQ(refresh_hubspot_token(app_, "old-refresh").error(), no_secret);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());
  ::testing::internal::CaptureStderr();
  auto r = refresh_hubspot_token(app_, "old-refresh");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), no_secret);
  EXPECT_NE(err.find("⚠️ HubSpot client_secret not found in config - refresh will fail, will fall "
                     "back to full OAuth"),
            std::string::npos);
  // Both failed attempts stopped before sending, so the old refresh token never left the program.
  EXPECT_EQ(requests_, 0);

  // The blank and the ampersand show the form encoding: the body carries `s+e%26cret`, with a plus
  // for the blank, unlike the %20 of the Salesforce query.
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "s e&cret").ok());
  reply_ = R"({"access_token":"fresh","expires_in":1800})";
  ::testing::internal::CaptureStderr();
  r = refresh_hubspot_token(app_, "old-refresh");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // The reply has no refresh token, so the old one is carried over. The base address is the
  // HubSpot default and not the fake server's, since HS_TOKEN_URL affects only where the refresh
  // is sent.
  EXPECT_EQ(to_json(*r).dump(),
            R"({"access_token":"fresh","refresh_token":"old-refresh","base_url":"https://api.hubapi.com","expires_in":1800})");
  EXPECT_EQ(target_, "/oauth/v1/token");
  EXPECT_EQ(body_,
            "grant_type=refresh_token&refresh_token=old-refresh&client_id=hub-id&client_secret=s+e%26cret");
  // The client proves itself with the id and secret in the body, so no Authorization header is
  // expected.
  EXPECT_EQ(headers_.count("Authorization"), 0u);
  EXPECT_NE(err.find("✅ Using client_secret for HubSpot token refresh"), std::string::npos);
  // The log says that a secret is used but must not show it.
  EXPECT_EQ(err.find("s e&cret"), std::string::npos);
}

TEST_F(QueriesTest, RefreshReadsTheAnswer) {
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "sec").ok());
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());
  env_.set("HS_TOKEN_URL", fake_.url("/t"));
  // Never contacted here; it only has to turn up as the base address in the resulting tokens.
  env_.set("HS_API_BASE_URL", "https://hs.example.test");
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string result;  // JSON of the tokens, or the error (a prefix when ending in ": ")
  };
  // A lifetime may be a whole number or a text such as "+1800"; 1800.0 and "18oo" give null and do
  // not fail the refresh. An access token must be a text, though an empty one counts. A refresh
  // token that is missing or not a text leaves the one passed in, "r", in place.
  const std::vector<Case> cases = {
      {"new refresh token", 200, R"({"access_token":"a","refresh_token":"r2","expires_in":"+1800"})",
       R"({"access_token":"a","refresh_token":"r2","base_url":"https://hs.example.test","expires_in":1800})"},
      {"negative lifetime", 200, R"({"access_token":"","expires_in":-5})",
       R"({"access_token":"","refresh_token":"r","base_url":"https://hs.example.test","expires_in":-5})"},
      {"fractional lifetime", 200, R"({"access_token":"a","refresh_token":5,"expires_in":1800.0})",
       R"({"access_token":"a","refresh_token":"r","base_url":"https://hs.example.test","expires_in":null})"},
      {"lettered lifetime", 200, R"({"access_token":"a","expires_in":"18oo"})",
       R"({"access_token":"a","refresh_token":"r","base_url":"https://hs.example.test","expires_in":null})"},
      {"no access token", 200, R"({"expires_in":1})", "No access_token in refresh response"},
      {"numeric access token", 200, R"({"access_token":1})", "No access_token in refresh response"},
      {"html", 200, "<html>hi</html>", "Bad token JSON: "},
      {"bad request", 400, R"({"status":"BAD_REFRESH_TOKEN"})",
       R"(Token refresh error 400 Bad Request: {"status":"BAD_REFRESH_TOKEN"})"},
      {"unauthorized", 401, "nope", "Token refresh error 401 Unauthorized: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    reply_ = c.reply;
    ::testing::internal::CaptureStderr();
    auto r = refresh_hubspot_token(app_, "r");
    ::testing::internal::GetCapturedStderr();
    // The expected text picks the check: an opening brace means tokens as JSON, a closing colon
    // and blank means only the error's start is fixed, and anything else must match in full. A new
    // case needs at least two characters for this to work.
    if (c.result.front() == '{') {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(to_json(*r).dump(), c.result);
    } else if (c.result.substr(c.result.size() - 2) == ": ") {
      EXPECT_EQ(r.error().rfind(c.result, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.result);
    }
  }
}

TEST_F(QueriesTest, RefreshAddressIgnoresTheApiBaseVariable) {
  env_.set("HS_API_BASE_URL", fake_.url(""));
  // The API base points at the fake server, yet the refresh address stays at the default host;
  // only HS_TOKEN_URL moves it.
  EXPECT_EQ(hubspot_refresh_url(), "https://api.hubapi.com/oauth/v1/token");
  env_.set("HS_TOKEN_URL", "");
  // An empty variable counts as set, so no default replaces it.
  EXPECT_EQ(hubspot_refresh_url(), "");
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "sec").ok());
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());
  env_.set("HS_TOKEN_URL", "http://127.0.0.1:1/oauth/v1/token");
  ::testing::internal::CaptureStderr();
  auto r = refresh_hubspot_token(app_, "r");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error().rfind("Token refresh request failed: ", 0), 0u) << r.error();
}

TEST_F(QueriesTest, ARefreshEndpointThatNeverAnswersEndsTheRefresh) {
  // Takes connections without ever answering, so only the time limit can end the call.
  fakes::SilentListener stalled;
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "sec").ok());
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());
  env_.set("HS_TOKEN_URL", stalled.url("/oauth/v1/token"));
  RequestLimits limits;
  limits.total = std::chrono::milliseconds(300);
  ::testing::internal::CaptureStderr();
  auto r = refresh_hubspot_token(app_, "r", limits);
  ::testing::internal::GetCapturedStderr();
  // The opening bracket is followed by details of the failure, which the test leaves open.
  EXPECT_EQ(r.error().rfind("Token refresh request failed: the provider did not answer (", 0), 0u)
      << r.error();
}

// A CRM that accepts the connection and never answers: each request ends at
// its limit with a text that names the CRM, so no caller (and no chat ask
// behind it) waits for good.
TEST_F(QueriesTest, EveryCrmRequestEndsWhenTheCrmNeverAnswers) {
  fakes::SilentListener stalled;
  RequestLimits limits;
  limits.total = std::chrono::milliseconds(300);
  // Shared by the record case below, whose lambda holds it by reference, so it must live as long
  // as `cases`.
  CrmRecordInput record;
  record.provider_name = "SALESFORCE";
  record.object_type = "Lead";
  record.access_token = "t";
  record.base_url = stalled.url("");
  record.last_name = "Doe";
  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    std::string error_start;
  };
  // Each text names the CRM that failed to answer. Record creation has no "request failed" part
  // before it, unlike the queries.
  const std::vector<Case> cases = {
      {"Salesforce query",
       [&] { return crm_query_salesforce("t", stalled.url(""), "SELECT Id FROM Lead", limits); },
       "Query request failed: Salesforce did not answer ("},
      {"HubSpot search",
       [&] { return crm_query_hubspot("t", stalled.url(""), "Contact", "find Doe", limits); },
       "HubSpot search request failed: HubSpot did not answer ("},
      {"HubSpot count",
       [&] { return crm_query_hubspot("t", stalled.url(""), "Deal", "how many deals", limits); },
       "HubSpot count request failed: HubSpot did not answer ("},
      {"record creation", [&] { return create_crm_record(app_, record, limits); },
       "Salesforce did not answer ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steady clock is not moved by changes to the system time, so the measured span is
    // reliable.
    const auto start = std::chrono::steady_clock::now();
    auto r = c.call();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // Far above the 300 ms limit, so a slow machine still passes while a request that ignores its
    // limit does not.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace crm

namespace crm {
namespace {

// A CRM whose reply has no end: one that announces more than a reply may
// hold is refused before its body, one that streams without a length is cut
// at the bound. Every request fails with a text that names the bound.
TEST_F(QueriesTest, EveryCrmReplyIsBoundedInBytes) {
  // Declared before the server that sends it, so it is destroyed after it; the handlers hold it
  // only by reference.
  const std::string block(16 * 1024, ' ');
  auto endless = [&block](const httplib::Request& req, httplib::Response& res) {
    // Never says that it is done, so the reply has no end of its own. It stops when the write
    // fails, which happens once the client has closed the connection.
    auto provider = [&block](size_t, httplib::DataSink& sink) {
      return sink.write(block.data(), block.size());
    };
    if (req.path.starts_with("/announced")) {
      // Puts a length of 15,000,000,000 bytes in the header, so the client can refuse the reply
      // without reading the body.
      res.set_content_provider(
          size_t{15'000'000'000}, "application/json",
          [provider](size_t, size_t, httplib::DataSink& sink) { return provider(0, sink); });
    } else {
      // A chunked reply carries no length, so the client can find out that it is too long only by
      // counting.
      res.set_chunked_content_provider("application/json", provider);
    }
  };
  fakes::LoopbackServer huge;
  huge.server().Get(".*", endless);
  huge.server().Post(".*", endless);
  huge.start();
  // The refresh is one of the calls in the loop and would fail for want of a secret before it
  // reached the server.
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "sec").ok());
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());

  // What each request's error starts with before the bound's text.
  const std::map<std::string, std::string> error_start = {
      {"Salesforce query", "Failed to read response: "},
      {"HubSpot search", "Failed to read response: "},
      {"HubSpot count", "Failed to read response: "},
      {"HubSpot token refresh", "Token refresh request failed: "},
      {"record creation", "Salesforce: "},
  };
  RequestLimits small;
  // Four blocks of 16 KiB fill this bound exactly, and the next one passes it, so the streamed
  // case ends quickly.
  small.reply_bytes = 64 * 1024;
  for (const CrmCall& c : every_crm_call()) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Uses the default limits, which is why the text speaks of 16 MiB; the streamed call below
    // uses the small bound and its text says 64 KiB.
    auto announced = c.call(huge.url("/announced"), RequestLimits{});
    auto streamed = c.call(huge.url("/streamed"), small);
    ::testing::internal::GetCapturedStderr();
    // Throws when a call has no entry, so a request added to `every_crm_call` needs one in this
    // map too.
    const std::string& start = error_start.at(c.name);
    ASSERT_FALSE(announced.ok());
    EXPECT_EQ(announced.error(), start + "the reply announced 15000000000 bytes, more than "
                                         "the 16 MiB a CRM reply may hold");
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error(), start + "the reply passed 64 KiB, more than a CRM reply "
                                        "may hold, and was stopped");
  }
}

// An error status is told by its status whatever its body's size, with the
// body as far as the bound holds: announced past the bound, or streamed
// without end.
TEST_F(QueriesTest, AnErrorStatusPastTheBoundIsToldByItsStatus) {
  constexpr size_t kBound = 64 * 1024;
  const std::string block(16 * 1024, ' ');
  auto refused = [&block](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    if (req.path.starts_with("/announced")) {
      // One byte over the bound, 65537 in all, sent with its length: the smallest announced reply
      // that is too large.
      res.set_content(std::string(kBound + 1, ' '), "application/json");
      return;
    }
    // The same status with a body that never ends, so the client has to stop reading by itself and
    // still report the 404.
    res.set_chunked_content_provider("application/json", [&block](size_t, httplib::DataSink& sink) {
      return sink.write(block.data(), block.size());
    });
  };
  fakes::LoopbackServer crm;
  crm.server().Get(".*", refused);
  crm.server().Post(".*", refused);
  crm.start();
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "sec").ok());
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-id").ok());
  RequestLimits limits;
  limits.reply_bytes = kBound;
  // What must be left of either body: exactly 65536 blanks, cut at the bound and not at the end of
  // a block.
  const std::string kept(kBound, ' ');

  // What each request's error starts with before the body it kept.
  const std::map<std::string, std::string> error_start = {
      {"Salesforce query", "Salesforce query error 404 Not Found: "},
      {"HubSpot search", "HubSpot query error 404 Not Found: "},
      {"HubSpot count", "HubSpot count error 404 Not Found: "},
      {"HubSpot token refresh", "Token refresh error 404 Not Found: "},
      {"record creation", "/services/data/v61.0/sobjects/Lead -> HTTP 404 Not Found: "},
  };
  for (const CrmCall& c : every_crm_call()) {
    for (const char* path : {"/announced", "/streamed"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + path);
      ::testing::internal::CaptureStderr();
      auto r = c.call(crm.url(path), limits);
      ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(r.ok());
      const std::string& e = r.error();
      const std::string& start = error_start.at(c.name);
      // Searches for the text anywhere in the error, so a message may have something before it,
      // such as the host in front of the path.
      const size_t at = e.find(start);
      ASSERT_NE(at, std::string::npos) << e.substr(0, 160);
      // Compares to the end of the error, so nothing may follow the kept body. EXPECT_TRUE with a
      // short excerpt is used because EXPECT_EQ would print both 64 KiB texts on a failure.
      EXPECT_TRUE(e.substr(at + start.size()) == kept) << e.substr(0, 160);
    }
  }

  // The bound is on a success body only: under, at and over it.
  status_ = 404;
  // Bodies of 65535 and 65536 bytes are kept whole, and one of 65537 is cut to 65536; none of them
  // turns the status error into a read failure.
  for (size_t bytes : {kBound - 1, kBound, kBound + 1}) {
    SCOPED_TRACE(bytes);
    reply_ = std::string(bytes, 'x');
    auto missing = crm_query_salesforce("t", fake_.url(""), "q", limits);
    EXPECT_TRUE(missing.error() == "Salesforce query error 404 Not Found: " +
                                       std::string(std::min(bytes, kBound), 'x'))
        << missing.error().substr(0, 80);
  }
  status_ = 200;
  // With a success status the bound itself is still allowed: 65536 bytes come back in full.
  for (size_t bytes : {kBound - 1, kBound}) {
    reply_ = std::string(bytes, 'x');
    EXPECT_EQ(crm_query_salesforce("t", fake_.url(""), "q", limits)->size(), bytes);
  }
  // Announced, or compressed by the server and counted as it inflates.
  reply_ = std::string(kBound + 1, 'x');
  // One byte more and a success becomes an error, where the 404 above was merely cut short. A
  // shortened success body could pass for a complete answer.
  const std::string past = crm_query_salesforce("t", fake_.url(""), "q", limits).error();
  // Stops before the word that differs, so both the "announced" and the "passed" wording are
  // accepted; the bound must be named in either.
  EXPECT_EQ(past.rfind("Failed to read response: the reply ", 0), 0u) << past;
  EXPECT_NE(past.find("64 KiB"), std::string::npos) << past;
}

}  // namespace
}  // namespace crm
