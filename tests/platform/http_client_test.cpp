#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback_server.h"
#include "fakes/oversized_replies.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fake_.server();
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      last_headers_ = req.headers;
      res.set_header("X-Answer", "42");
      res.set_content("hi there", "text/plain");
    });
    s.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9", "text/plain; charset=ISO-8859-1");
    });
    s.Get("/broken-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("a\xff" "b", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/to-hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    // /sized?status=404&bytes=N: that status with a body of N bytes.
    s.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("status"));
      res.set_content(std::string(std::stoul(req.get_param_value("bytes")), 'x'), "text/plain");
    });
    fake_.start();
  }

  fakes::LoopbackServer fake_;
  std::atomic<int> requests_{0};
  httplib::Headers last_headers_;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  auto r = get(fake_.url("/hello"), {{"X-Custom", "value"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->header("x-answer").value_or(""), "42");
  EXPECT_EQ(last_headers_.find("X-Custom")->second, "value");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseWithItsPhrase) {
  auto r = get(fake_.url("/missing"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "404 Not Found");
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttp) {
  auto ok = get(fake_.url("/to-hello"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "hi there");

  auto refused = get(fake_.url("/to-file"));
  EXPECT_FALSE(refused.ok());
}

TEST_F(HttpClientTest, PostsJsonAndFormBodies) {
  auto j = post_json(fake_.url("/echo"), nlohmann::json{{"b", 1}, {"a", "é"}});
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->body, "application/json|{\"a\":\"é\",\"b\":1}");

  auto f = post_form(fake_.url("/echo"), {{"grant_type", "refresh_token"}, {"code", "a b&c=d/é"}});
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->body,
            "application/x-www-form-urlencoded|grant_type=refresh_token&code=a+b%26c%3Dd%2F%C3%A9");
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndBadHeadersBeforeSending) {
  struct Case {
    std::string name;
    std::string url;
    Headers headers;
  };
  std::vector<Case> cases = {
      {"file scheme", "file:///etc/passwd", {}},
      {"ftp scheme", "ftp://127.0.0.1/x", {}},
      {"no scheme", "127.0.0.1:" + std::to_string(fake_.port()) + "/hello", {}},
      {"empty", "", {}},
      {"LF in value", fake_.url("/hello"), {{"X-A", "v\nInjected: 1"}}},
      {"CR in value", fake_.url("/hello"), {{"X-A", "v\rInjected: 1"}}},
      {"CRLF in name", fake_.url("/hello"), {{"X-A\r\nInjected", "1"}}},
      {"colon in name", fake_.url("/hello"), {{"X-A: b", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.url, c.headers);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpClientTest, DecodesTextByCharset) {
  auto latin = get(fake_.url("/latin1"));
  ASSERT_TRUE(latin.ok()) << latin.error();
  EXPECT_EQ(latin->text(), "café");

  auto broken = get(fake_.url("/broken-utf8"));
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_EQ(broken->text(), "a\xEF\xBF\xBD" "b");
}

TEST_F(HttpClientTest, JsonErrorIsTheReadersText) {
  auto r = get(fake_.url("/hello"));
  ASSERT_TRUE(r.ok());
  auto j = r->json();
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().find("parse error"), std::string::npos) << j.error();
}

TEST_F(HttpClientTest, StreamsTheBodyAndCanAbort) {
  std::string length;
  size_t received = 0;
  int chunks = 0;
  Request req;
  req.url = fake_.url("/big");
  req.on_headers = [&](const Response& head) {
    EXPECT_EQ(head.status, 200);
    length = head.header("Content-Length").value_or("");
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    ++chunks;
    return true;
  };
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(length, std::to_string(1 << 20));
  EXPECT_EQ(received, size_t{1} << 20);
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(r->body.empty());

  req.on_body = [](std::string_view) { return false; };
  EXPECT_FALSE(send(req).ok());
}

// The bound is on what the body holds: exactly the bound is read whole.
TEST_F(HttpClientTest, BodyBoundHoldsExactlyItsBytes) {
  Request r;
  r.url = fake_.url("/big");  // 1 MiB
  r.max_body_bytes = 1 << 20;
  auto whole = send(r);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->body.size(), size_t{1} << 20);
  r.max_body_bytes = (1 << 20) - 1;
  auto over = send(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the reply passed 1048575 bytes");
  EXPECT_EQ(reply_bound_text(64 * 1024), "the reply passed 64 KiB");
}

// A reply is told by its status: the bound fails a success body that passes
// it, and cuts an error body there.
TEST_F(HttpClientTest, AnErrorStatusIsToldWhateverItsBodysSize) {
  constexpr size_t kBound = 64 * 1024;
  struct Case {
    int status;
    size_t bytes;
    std::optional<size_t> kept;  // nothing: the call fails with the bound's text
  };
  const std::vector<Case> cases = {
      {200, kBound - 1, kBound - 1}, {200, kBound, kBound},         {200, kBound + 1, std::nullopt},
      {404, kBound - 1, kBound - 1}, {404, kBound, kBound},         {404, kBound + 1, kBound},
      {500, 20 * kBound, kBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.bytes) + " bytes");
    Request req;
    req.url = fake_.url("/sized?status=" + std::to_string(c.status) + "&bytes=" + std::to_string(c.bytes));
    req.max_body_bytes = kBound;
    auto r = send(req);
    if (!c.kept) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "the reply passed 64 KiB");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, std::string(*c.kept, 'x'));
  }
}

// An error body that never ends, or inflates to 1 GiB, is cut at the bound
// and the transfer stops there.
TEST(HttpClientBound, AnEndlessErrorBodyIsCutAtTheBound) {
  fakes::OversizedReplies replies(503);
  replies.for_each_body([&](const char* name) {
    SCOPED_TRACE(name);
    Request req;
    req.url = replies.url("/");
    req.max_body_bytes = 64 * 1024;
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status_text(), "503 Service Unavailable");
    EXPECT_EQ(r->body, std::string(64 * 1024, ' '));
  });
}

// With status_only the call ends once the final head is in: a body that
// never ends does not hold it, and a followed redirect's head is not the one.
TEST_F(HttpClientTest, StatusOnlyEndsAtTheFinalHead) {
  fakes::OversizedReplies replies;
  Request req;
  req.status_only = true;
  replies.for_each_body([&](const char* name) {
    SCOPED_TRACE(name);
    req.url = replies.url("/");
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  });
  for (const auto& [path, status] : std::vector<std::pair<std::string, long>>{
           {"/to-hello", 200}, {"/missing", 404}, {"/sized?status=200&bytes=0", 200}}) {
    SCOPED_TRACE(path);
    req.url = fake_.url(path);
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
  }
  req.url = fake_.url("/hello");
  req.on_headers = [](const Response&) { return false; };
  EXPECT_EQ(send(req).error(), "transfer aborted by the receiver");
}

TEST(HttpClientFailure, TimeLimitEndsAHungRequest) {
  fakes::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto r = get(silent.url("/"), {}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClientFailure, ErrorTextCarriesNoCredentials) {
  int port = fakes::closed_port();
  std::string url = "http://alice:hunter2secret@127.0.0.1:" + std::to_string(port) +
                    "/x?access_token=tok123456";
  auto r = get(url, {{"Authorization", "Bearer sk-verysecretkey"}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  for (const char* secret : {"hunter2secret", "tok123456", "sk-verysecretkey", "alice"}) {
    EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
  }
}

TEST(FormEncode, KeepsOrderAndEscapesReservedBytes) {
  EXPECT_EQ(form_encode({{"b", "2"}, {"a", "x y"}, {"c", "*-._~!"}}), "b=2&a=x+y&c=*-._%7E%21");
  EXPECT_EQ(url_encode("a b/ü~"), "a%20b%2F%C3%BC~");
}

}  // namespace
}  // namespace platform::http
