/*
 * Drives complete OAuth sign-ins on the loopback interface. run_oauth_flow binds a listener, hands
 * an authorization address to a fake browser, takes the redirect that comes back, and exchanges
 * its code at a fake token endpoint. The fixture points the providers' environment variables at
 * that endpoint and records the form it receives, so a test can compare what the browser was sent
 * with what was posted. The tests cover the addresses, the redirects accepted or refused, failing
 * exchanges, timeouts, competing sign-ins and missing settings, and they check what the browser
 * page says as well as the returned result.
 */
#include "crm/oauth_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "crm/callback_listener.h"
#include "crm/environment.h"
#include "crm/pkce.h"
#include "crm/provider_settings.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"

namespace crm {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;

using Form = std::vector<std::pair<std::string, std::string>>;

// Splits a posted form into decoded pairs in the order sent. Plus signs become blanks before
// percent escapes are decoded; the other way round, an encoded plus would end up as a blank.
// "a=1+2&b=%2B" gives a as "1 2" and b as "+".
Form parse_form(const std::string& body) {
  Form out;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    std::string piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = piece.find('=');
    auto decode = [](std::string s) {
      for (char& c : s) c = c == '+' ? ' ' : c;
      return percent_decode(s);
    };
    out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Keeps order and duplicates, so comparing the result also catches a key sent twice or in another
// place.
std::vector<std::string> keys_of(const Form& f) {
  std::vector<std::string> k;
  for (const auto& p : f) k.push_back(p.first);
  return k;
}

std::string value_of(const Form& f, const std::string& key) {
  for (const auto& p : f) {
    if (p.first == key) return p.second;
  }
  return "<none>";
}

// The page a browser is shown when the sign-in failed with `error`.
std::string failed_page(const std::string& error) {
  // Builds the escaped text in one pass over the input, so the ampersands of the entities added
  // here are not escaped again.
  std::string escaped;
  for (char c : error) {
    if (c == '\'') escaped += "&#39;";
    else if (c == '"') escaped += "&quot;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  return "<html>Authorization failed: " + escaped + ". You can close this window.</html>";
}

// The redirect of a provider that accepted the sign-in: it hands back the state it was given, at
// the default callback path.
std::string right_code(const std::string& state) {
  return "/oauth/callback?state=" + state + "&code=the-code";
}

// A fake token endpoint plus the variables of all four providers pointing at
// it, and a free port for the listener.
class OAuthFlowTest : public testing::CrmTest {
 protected:
  void SetUp() override {
    token_.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++token_requests_;
      token_form_ = req.body;
      token_content_type_ = req.get_header_value("Content-Type");
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
    });
    token_.start();
    for (const char* p : {"SF", "HS", "ZOHO", "DYN"}) {
      std::string prefix = p;
      env_.set(prefix + "_SCOPES", "api refresh_token");
      env_.set(prefix + "_AUTH_URL", "https://auth.example.test/authorize");
      env_.set(prefix + "_TOKEN_URL", token_.url("/token"));
    }
    // Zoho and Dynamics take their API base from these variables. Salesforce gets it from
    // instance_url in the token answer, and HubSpot's is a fixed address.
    env_.set("ZOHO_API_BASE_URL", "https://zoho.example.test");
    env_.set("DYN_API_BASE_URL", "https://dyn.example.test");
    port_ = static_cast<uint16_t>(testing::free_port());
  }

  // Signs in with the fixture's port, wait and limits, so a test changes those fields before
  // calling. An empty redirect stands for the address crm_redirect_uri gives, and a REDIRECT_URI
  // set beforehand takes effect through it.
  Result<OAuthTokens> run(const std::string& provider, FakeBrowser& browser,
                          std::optional<std::string> secret = std::nullopt,
                          std::string redirect = "") {
    if (redirect.empty()) redirect = crm_redirect_uri(port_);
    SignInOptions options;
    options.open_browser = browser.opener();
    options.callback_wait = wait_;
    options.requests = limits_;
    return run_oauth_flow(provider, crm_provider_table().at(provider), "client-1", secret,
                          redirect, port_, options);
  }

  fakes::LoopbackServer token_;
  std::mutex mutex_;
  // GoogleTest builds a new fixture for each test, so this starts at 0 there, but it is not reset
  // between the rounds of a loop inside one test.
  int token_requests_ = 0;
  std::string token_form_;
  std::string token_content_type_;
  int token_status_ = 200;
  std::string token_body_ =
      R"({"access_token":"at-1","refresh_token":"rt-1","instance_url":"https://sf.example.test","expires_in":3600})";
  uint16_t port_ = 0;
  // An upper bound for sign-ins that should finish quickly; tests that expect a timeout shorten
  // it.
  std::chrono::milliseconds wait_ = 20s;
  RequestLimits limits_;
};

TEST_F(OAuthFlowTest, SignsInWithTheTokenFormOfEachProvider) {
  struct Case {
    const char* name;
    const char* provider;
    std::optional<std::string> secret;
    std::vector<std::string> keys;
    std::string base_url;
  };
  // The address always asks for a challenge, so every provider gets the
  // verifier; a secret goes along whenever there is one.
  const std::vector<std::string> five = {"grant_type", "code", "client_id", "redirect_uri",
                                         "code_verifier"};
  auto with_secret = five;
  with_secret.push_back("client_secret");
  // The secret is tied to its presence, not to the provider: HubSpot and Dynamics appear both with
  // and without one, and the form differs only in the added last key.
  const std::vector<Case> cases = {
      {"salesforce", "SALESFORCE", std::nullopt, five, "https://sf.example.test"},
      {"hubspot with secret", "HUBSPOT", "s3cret", with_secret, "https://api.hubapi.com"},
      {"hubspot without secret", "HUBSPOT", std::nullopt, five, "https://api.hubapi.com"},
      {"zoho", "ZOHO", std::nullopt, five, "https://zoho.example.test"},
      {"dynamics", "DYNAMICS", std::nullopt, five, "https://dyn.example.test"},
      {"dynamics with secret", "DYNAMICS", "s3cret", with_secret, "https://dyn.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser(port_, right_code);
    ::testing::internal::CaptureStderr();
    auto r = run(c.provider, browser, c.secret);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_token, "at-1");
    EXPECT_EQ(r->refresh_token, "rt-1");
    // The token answer names an instance_url for every row, so the HubSpot, Zoho and Dynamics rows
    // also show that it is ignored there.
    EXPECT_EQ(r->base_url, c.base_url);
    EXPECT_EQ(r->expires_in, 3600);
    EXPECT_EQ(browser.page(), kPageComplete);

    Form form = parse_form(token_form_);
    // Compares the whole key list, so an extra field such as an empty client_secret would fail
    // here.
    EXPECT_EQ(keys_of(form), c.keys);
    EXPECT_EQ(token_content_type_, "application/x-www-form-urlencoded");
    EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
    EXPECT_EQ(value_of(form, "code"), "the-code");
    EXPECT_EQ(value_of(form, "client_id"), "client-1");
    EXPECT_EQ(value_of(form, "redirect_uri"), crm_redirect_uri(port_));
    if (c.secret) {
      EXPECT_EQ(value_of(form, "client_secret"), *c.secret);
    }

    // The challenge sent to the browser is S256 of the verifier sent to the token endpoint.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    EXPECT_EQ(query_param(url, "code_challenge"), s256_challenge(value_of(form, "code_verifier")));
    // 43 characters is the shortest verifier the PKCE standard permits.
    EXPECT_EQ(value_of(form, "code_verifier").size(), 43u);
    EXPECT_EQ(query_param(url, "redirect_uri"), value_of(form, "redirect_uri"));
    // Diagnostics name things; they never carry the code, state, secret or tokens.
    std::string state = query_param(url, "state").value_or("?");
    EXPECT_EQ(state.size(), 22u);
    for (const std::string& secret_text : {std::string("the-code"), state, std::string("s3cret"),
                                           std::string("at-1"), std::string("rt-1")}) {
      EXPECT_EQ(err.find(secret_text), std::string::npos) << secret_text;
    }
    // The warning does not stop the sign-in. The fake endpoint accepts a form without a secret, so
    // the log is the one place where the difference shows.
    bool warned = err.find("⚠️  No client_secret found for " + std::string(c.provider) +
                           " in config - this may cause token exchange to fail") != std::string::npos;
    bool may_need_secret = std::string(c.provider) == "HUBSPOT" || std::string(c.provider) == "DYNAMICS";
    // Checks both directions: the warning has to appear for HubSpot and Dynamics without a secret
    // and stay away otherwise.
    EXPECT_EQ(warned, may_need_secret && !c.secret);
  }
}

// The browser comes back to the listener at the path of the address sent,
// and both requests carry that address as the same text.
TEST_F(OAuthFlowTest, TheListenerServesTheRedirectAddressItSends) {
  const std::string port = std::to_string(port_);
  const std::string base = "http://localhost:" + port;
  struct Case {
    const char* name;
    std::optional<std::string> redirect_uri;  // REDIRECT_URI; nothing: unset
    std::string sent;
    std::string path;  // where the browser comes back
  };
  // An address without a path gains a "/", because that is what a browser requests for it. Other
  // paths are kept exactly, including a trailing slash, since a provider may compare the address
  // as text.
  const std::vector<Case> cases = {
      {"default", std::nullopt, base + "/oauth/callback", "/oauth/callback"},
      {"no trailing slash", base, base + "/", "/"},
      {"trailing slash", base + "/", base + "/", "/"},
      {"own path", base + "/oauth/callback", base + "/oauth/callback", "/oauth/callback"},
      {"another path", base + "/auth/done", base + "/auth/done", "/auth/done"},
      {"another path, trailing slash", base + "/auth/done/", base + "/auth/done/", "/auth/done/"},
      {"loopback address", "http://127.0.0.1:" + port + "/cb", "http://127.0.0.1:" + port + "/cb",
       "/cb"},
      {"not a loopback host", "https://relay.example.test:8443/cb",
       "https://relay.example.test:8443/cb", "/cb"},
  };
  for (const char* provider : {"SALESFORCE", "HUBSPOT", "ZOHO", "DYNAMICS"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider) + ", " + c.name);
      // The variable outlives a round, so the default row has to unset it. Otherwise the next
      // provider's first round would still see the relay address from the last row.
      if (c.redirect_uri) env_.set("REDIRECT_URI", *c.redirect_uri);
      else env_.unset("REDIRECT_URI");
      // The browser comes to the local listener at the row's path. This also holds for the relay
      // row, whose port 8443 belongs to another host and so need not equal port_.
      FakeBrowser browser(port_, [path = c.path](const std::string& state) {
        return path + "?state=" + state + "&code=the-code";
      });
      ::testing::internal::CaptureStderr();
      auto r = run(provider, browser);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(browser.page(), kPageComplete);
      ASSERT_EQ(browser.opened().size(), 1u);
      EXPECT_EQ(query_param(browser.opened()[0], "redirect_uri"), c.sent);
      // Each exchange overwrites token_form_, so this reads the form of the current round.
      EXPECT_EQ(value_of(parse_form(token_form_), "redirect_uri"), c.sent);
    }
  }
}

// Such an address would send the browser where nobody listens.
TEST_F(OAuthFlowTest, ALoopbackRedirectOnAnotherPortIsRefusedBeforeTheBrowserOpens) {
  // The neighbouring port is the one above, except at 65535, where adding one would leave the
  // range of port numbers.
  const int other = port_ == 65535 ? port_ - 1 : port_ + 1;
  const std::string o = std::to_string(other);
  struct Case {
    const char* name;
    std::string redirect_uri;
    int named_port;
  };
  const std::vector<Case> cases = {
      {"localhost", "http://localhost:" + o + "/oauth/callback", other},
      {"127.0.0.1 without a path", "http://127.0.0.1:" + o, other},
      {"IPv6 loopback with a trailing slash", "http://[::1]:" + o + "/", other},
      {"no port: the scheme's", "http://localhost/oauth/callback", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("REDIRECT_URI", c.redirect_uri);
    FakeBrowser browser(port_, right_code);
    auto r = run("HUBSPOT", browser);
    ASSERT_FALSE(r.ok());
    // The message names both ports, so the whole text is compared. An address without a port
    // counts as port 80 because its scheme is http.
    EXPECT_EQ(r.error(), "REDIRECT_URI names port " + std::to_string(c.named_port) +
                             " but the sign-in listens on LOOPBACK_PORT " + std::to_string(port_) +
                             ": set both to the same port");
    EXPECT_TRUE(browser.opened().empty());
  }
  // Checked once after the loop, since the counter covers all the rounds.
  EXPECT_EQ(token_requests_, 0);
}

TEST_F(OAuthFlowTest, BuildsTheAuthorizationAddress) {
  struct Case {
    const char* name;
    std::string auth_url;
    std::string scopes;
    std::string redirect;
    std::string expect_prefix;
    std::optional<std::string> expect_scope;  // raw, as encoded in the address
    std::string expect_redirect;
  };
  const std::string port = std::to_string(port_);
  // An authorization address that already has a query is continued with "&", any other with "?".
  // Scopes lose their quotes and their runs of white space before being joined, so the second row
  // ends up with the same "a+b" as the first.
  const std::vector<Case> cases = {
      {"existing query kept", "https://auth.example.test/authorize?prompt=consent", "a b",
       "http://localhost:" + port + "/oauth/callback",
       "https://auth.example.test/authorize?prompt=consent&response_type=code&client_id=client-1&state=",
       "a+b", "http://localhost:" + port + "/oauth/callback"},
      {"quotes and blank runs", "https://auth.example.test/authorize", "\"'a \t  b'\"",
       "http://localhost:" + port + "/oauth/callback",
       "https://auth.example.test/authorize?response_type=code&client_id=client-1&state=", "a+b",
       "http://localhost:" + port + "/oauth/callback"},
      {"empty scopes leave no scope pair", "https://auth.example.test/authorize", "",
       "http://localhost:" + port, "https://auth.example.test/authorize?response_type=code",
       std::nullopt, "http://localhost:" + port + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("SF_AUTH_URL", c.auth_url);
    env_.set("SF_SCOPES", c.scopes);
    // The provider sends the browser back to the address's path.
    std::string path = c.expect_redirect.substr(c.expect_redirect.find('/', 7));
    FakeBrowser browser(port_, [path](const std::string& state) {
      return path + "?state=" + state + "&code=the-code";
    });
    auto r = run("SALESFORCE", browser, std::nullopt, c.redirect);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Two of the prefixes stop at "state=" because the value after it changes with each
    // sign-in.
    EXPECT_EQ(url.rfind(c.expect_prefix, 0), 0u) << url;
    size_t scope = url.find("&scope=");
    if (c.expect_scope) {
      ASSERT_NE(scope, std::string::npos) << url;
      // "&scope=" is 7 characters long, and the rest of the address is compared whole, so the
      // scope also has to be the last parameter.
      EXPECT_EQ(url.substr(scope + 7), *c.expect_scope);
    } else {
      // Empty scopes must leave the parameter out altogether, not send it without a value.
      EXPECT_EQ(scope, std::string::npos) << url;
    }
    EXPECT_EQ(query_param(url, "redirect_uri"), c.expect_redirect);
    EXPECT_EQ(query_param(url, "code_challenge_method"), "S256");
    // The token form carries the very text the address sent.
    EXPECT_EQ(value_of(parse_form(token_form_), "redirect_uri"), c.expect_redirect);
  }
}

// These redirects carry the right state, so they belong to this sign-in and end it. The page shows
// the provider's description too, with HTML characters escaped, while the returned error holds
// just the error value.
TEST_F(OAuthFlowTest, RedirectsThatEndTheAttemptBeforeTheTokenRequest) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> target;
    std::string page;
    std::string error;  // exact, or a prefix when it ends in "="
  };
  const std::vector<Case> cases = {
      {"provider error",
       [](const std::string& s) { return "/oauth/callback?error=access_denied&state=" + s; },
       "<html>Authorization failed: access_denied. You can close this window.</html>",
       "OAuth error: access_denied"},
      {"provider error with a description",
       [](const std::string& s) {
         return "/oauth/callback?error=access_denied&error_description=User+said+%3Cno%3E&state=" + s;
       },
       "<html>Authorization failed: access_denied (User said &lt;no&gt;). You can close this "
       "window.</html>",
       "OAuth error: access_denied"},
      {"a description with an encoded plus sign",
       [](const std::string& s) {
         return "/oauth/callback?error=access_denied&error_description=Call+%2B1-555+or%20us&state=" +
                s;
       },
       "<html>Authorization failed: access_denied (Call +1-555 or us). You can close this "
       "window.</html>",
       "OAuth error: access_denied"},
      {"empty error", [](const std::string& s) { return "/oauth/callback?error=&state=" + s; },
       "<html>Authorization failed: . You can close this window.</html>", "OAuth error: "},
      {"xerror with a code",
       [](const std::string& s) { return "/oauth/callback?xerror=1&code=c&state=" + s; },
       "<html>Authorization failed: unknown error. You can close this window.</html>",
       "OAuth error: unknown error"},
      {"code not UTF-8", [](const std::string& s) { return "/oauth/callback?state=" + s + "&code=%FF"; },
       kPageIncomplete, "No 'code' in redirect URL. URL was: /oauth/callback?state="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser(port_, c.target);
    auto r = run("SALESFORCE", browser);
    ASSERT_FALSE(r.ok());
    // The state in the middle of this message is not known in advance, so its beginning and its
    // end are checked separately.
    if (c.error.back() == '=') {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_NE(r.error().find("&code=%FF"), std::string::npos);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // A failed sign-in is still answered with 200, unlike a callback with a foreign state, which
    // gets 400.
    EXPECT_EQ(browser.status(), 200);
    EXPECT_EQ(browser.page(), c.page);
  }
  EXPECT_EQ(token_requests_, 0);
}

// Any page open in the browser can send it to the listener; only the
// provider's redirect carries this sign-in's state.
TEST_F(OAuthFlowTest, AForgedCallbackDoesNotEndTheSignIn) {
  // The forged targets cover a wrong state, a missing one, and two near misses: the real state
  // without its first character and with one added. Prefix or suffix matching would let one of
  // those through.
  FakeBrowser browser(port_, right_code, [](const std::string& state) {
    return std::vector<std::string>{
        "/oauth/callback?code=x&state=y",
        "/oauth/callback?code=x",
        "/oauth/callback?error=access_denied",
        "/oauth/callback?error=access_denied&state=" + state.substr(1),
        "/oauth/callback?code=x&state=" + state + "x",
    };
  });
  auto r = run("SALESFORCE", browser);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(browser.page(), kPageComplete);
  auto forged = browser.forged_answers();
  ASSERT_EQ(forged.size(), 5u);
  for (size_t i = 0; i < forged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(forged[i].status, 400);
    EXPECT_EQ(forged[i].page, kPageForeignCallback);
  }
  // A single request shows that none of the forged codes was exchanged; the code checked next is
  // the genuine one.
  EXPECT_EQ(token_requests_, 1);
  EXPECT_EQ(value_of(parse_form(token_form_), "code"), "the-code");
}

// Callers that send a body, an endless head, or a head a byte at a time hold
// the listener up for none of it.
TEST_F(OAuthFlowTest, TheRedirectIsServedAtOnceBesideHostileCallers) {
  using testing::connect_loopback;
  // Threads share these two flags, hence the atomics. done stops the callers' loops once the
  // result is in, and crowd_in tells the redirect thread that the slow callers have connected.
  std::atomic<bool> done{false};
  std::atomic<bool> crowd_in{false};
  // Each reply is written by one thread and read after that thread has been joined, so it needs no
  // lock.
  std::string body_reply, head_reply;
  std::vector<std::thread> attackers;
  std::optional<std::chrono::steady_clock::duration> served_in;
  std::string page;
  std::thread redirect;
  SignInOptions options;
  options.callback_wait = wait_;
  // The callers start inside the opener because the state is known there and the listener is
  // already bound. It must return without waiting for them, since the flow goes on to wait for the
  // redirect after it. The threads are kept outside, so they can be joined later.
  options.open_browser = [&](const std::string& url) -> Result<void> {
    const std::string state = query_param(url, "state").value_or("");
    // Sends `head`, then `more` until the listener answers; gives the answer.
    auto pushing = [this, &done](std::string head, std::string more, std::string* reply) {
      // The texts are copied into the thread because the parameters of pushing are gone once it
      // returns. done is shared by reference and outlives the threads, which are joined before the
      // test ends.
      return std::thread([this, &done, head, more, reply] {
        int fd = connect_loopback(port_);
        if (fd < 0) return;
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        char buf[512];
        for (int i = 0; i < 300 && !done; ++i) {
          // Looks for an answer without blocking, so sending goes on until the listener speaks up.
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            reply->assign(buf, static_cast<size_t>(n));
            break;
          }
          // A failed send means the connection was closed from the other side. The answer may
          // still be waiting to be read, so it is collected here before the socket is closed.
          if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL) <= 0) {
            *reply = testing::read_until_closed(fd, 1s);
            break;
          }
        }
        ::close(fd);
      });
    };
    const std::string target = "/oauth/callback?state=" + state + "&code=the-code";
    // The announced length of 314572800 bytes is 300 pieces of 1 MiB, which is as much as the 300
    // rounds of pushing can send. A listener that read the body first would be busy with all of
    // it.
    attackers.push_back(pushing("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n",
                                std::string(1 << 20, 'b'), &body_reply));
    // The blank line that ends a head is never sent; more 16 KiB header lines follow instead until
    // the listener gives up.
    attackers.push_back(pushing("GET " + target + " HTTP/1.1\r\nHost: h\r\n",
                                "X-Pad: " + std::string(16 * 1024, 'a') + "\r\n", &head_reply));
    attackers.emplace_back([this, &done, &crowd_in, target] {
      // 64 callers, one byte each every 500 ms.
      const std::string head = "GET " + target + " HTTP/1.1\r\n";
      std::vector<int> slow;
      for (int i = 0; i < 64; ++i) {
        slow.push_back(connect_loopback(port_));
        (void)::send(slow.back(), &head[0], 1, MSG_NOSIGNAL);
      }
      // Set after all 64 connections have sent their first byte, so the timed redirect meets a
      // listener that is already busy.
      crowd_in = true;
      for (size_t k = 1; k < head.size() && !done; ++k) {
        // 50 sleeps of 10 ms make the 500 ms between bytes. The short steps let the thread notice
        // done quickly instead of holding up the join.
        for (int t = 0; t < 50 && !done; ++t) std::this_thread::sleep_for(10ms);
        for (int fd : slow) (void)::send(fd, &head[k], 1, MSG_NOSIGNAL);
      }
      for (int fd : slow) ::close(fd);
    });
    // target is copied because it belongs to the opener, which returns while this thread runs; the
    // rest lives in the test body. The wait for the crowd is limited to about 10 s.
    redirect = std::thread([&, target] {
      for (int i = 0; i < 1000 && !crowd_in; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);  // every one of them has begun a head
      const auto t0 = std::chrono::steady_clock::now();
      auto r = platform::http::get("http://127.0.0.1:" + std::to_string(port_) + target, {}, 20s);
      served_in = std::chrono::steady_clock::now() - t0;
      // On failure the error text takes the page's place, so the later comparison shows the
      // reason.
      page = r.ok() ? r->body : r.error();
    });
    return platform::ok();
  };
  auto r = run_oauth_flow("SALESFORCE", crm_provider_table().at("SALESFORCE"), "client-1",
                          std::nullopt, crm_redirect_uri(port_), port_, options);
  // done is set after the redirect thread has finished, so the other callers keep up their load
  // for the whole time being measured.
  redirect.join();
  done = true;
  for (auto& t : attackers) t.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(page, kPageComplete);
  ASSERT_TRUE(served_in.has_value());
  // A slow caller needs 500 ms for each byte of its head, so a listener that waited for even one
  // of them would go far beyond a second.
  EXPECT_LT(*served_in, 1s);
  // Compares just the status line, up to the first line break, leaving the other response headers
  // free to change.
  EXPECT_EQ(body_reply.substr(0, body_reply.find("\r\n")), "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(head_reply.substr(0, head_reply.find("\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
}

// A plus sign in the code stays a plus, and a malformed escape such as "%zz" is passed on as it
// came. parse_form reads a bare plus as a blank, so seeing "a+b" again also shows that the code is
// encoded afresh in the token form.
TEST_F(OAuthFlowTest, DecodesTheCodeOnlyByPercentEscapes) {
  for (const auto& [raw, decoded] : std::vector<std::pair<std::string, std::string>>{
           {"a%2Fb", "a/b"}, {"a+b", "a+b"}, {"%zz1", "%zz1"}}) {
    SCOPED_TRACE(raw);
    // The init capture copies the value under a new name, because C++17 does not let a lambda
    // capture a structured binding directly.
    FakeBrowser browser(port_, [r = raw](const std::string& s) {
      return "/oauth/callback?state=" + s + "&code=" + r;
    });
    ASSERT_TRUE(run("SALESFORCE", browser).ok());
    EXPECT_EQ(value_of(parse_form(token_form_), "code"), decoded);
  }
}

TEST_F(OAuthFlowTest, TokenAnswersThatFailTheSignIn) {
  struct Case {
    const char* name;
    const char* provider;
    int status;
    std::string body;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // An answer with status 200 can still fail the sign-in: both tokens must be present, and the
  // access token has to be a string. Salesforce also needs instance_url, having no other source
  // for its base address.
  const std::vector<Case> cases = {
      {"refused", "SALESFORCE", 401, "bad client", "Token error 401 Unauthorized: bad client"},
      {"not JSON", "SALESFORCE", 200, "<html>", "Bad token JSON: "},
      {"no access token", "SALESFORCE", 200, R"({"refresh_token":"r"})",
       "No access_token in token response"},
      {"access token not a text", "SALESFORCE", 200, R"({"access_token":1,"refresh_token":"r"})",
       "No access_token in token response"},
      {"no refresh token", "HUBSPOT", 200, R"({"access_token":"a"})",
       "No refresh_token; include refresh/offline scope"},
      {"no instance_url", "SALESFORCE", 200, R"({"access_token":"a","refresh_token":"r"})",
       "Token missing 'instance_url'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_status_ = c.status;
    token_body_ = c.body;
    FakeBrowser browser(port_, right_code);
    auto r = run(c.provider, browser);
    ASSERT_FALSE(r.ok());
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      // Some detail has to follow the prefix, but its wording comes from the JSON parser and is
      // not fixed here.
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // The browser waits for the exchange and hears that it failed.
    EXPECT_EQ(browser.page(), failed_page(r.error()));
  }
}

// The base address is looked up after the exchange, so one token request is counted even though
// the sign-in fails. The browser is still waiting at that point and gets the error on its page.
TEST_F(OAuthFlowTest, ZohoWithoutItsBaseVariableFailsAfterTheExchange) {
  env_.unset("ZOHO_API_BASE_URL");
  FakeBrowser browser(port_, right_code);
  auto r = run("ZOHO", browser);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Set ZOHO_API_BASE_URL in .env for ZOHO");
  EXPECT_EQ(token_requests_, 1);
  EXPECT_EQ(browser.page(), failed_page(r.error()));
}

TEST_F(OAuthFlowTest, ReadsExpiresInAsAnIntegerOrAnIntegerText) {
  struct Case {
    const char* json;
    std::optional<int64_t> expires_in;
  };
  // Text may carry a sign but no blank or fraction. 18446744073709551615 is 2^64 - 1 and
  // 9223372036854775808 is 2^63, one above the largest int64_t, so both are out of range. A value
  // that cannot be used leaves expires_in empty and does not fail the sign-in.
  const std::vector<Case> cases = {
      {"3600", 3600},        {"\"3600\"", 3600}, {"\"+7\"", 7},         {"-5", -5},
      {"3600.0", std::nullopt}, {"\"3600.5\"", std::nullopt}, {"\" 3600\"", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"18446744073709551615", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    token_body_ = std::string(R"({"access_token":"a","refresh_token":"r","instance_url":"u","expires_in":)") +
                  c.json + "}";
    FakeBrowser browser(port_, right_code);
    auto r = run("SALESFORCE", browser);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->expires_in, c.expires_in);
  }
}

// Comparing the dumped text fixes the key order as well. A missing lifetime is written as null, so
// readers find the same keys either way.
TEST(OAuthTokensTest, SerialisesAllFourKeysInOrder) {
  OAuthTokens t{"a", "r", "b", std::nullopt};
  EXPECT_EQ(to_json(t).dump(), R"({"access_token":"a","refresh_token":"r","base_url":"b","expires_in":null})");
  t.expires_in = 60;
  EXPECT_EQ(to_json(t).dump(), R"({"access_token":"a","refresh_token":"r","base_url":"b","expires_in":60})");
}

TEST_F(OAuthFlowTest, TimesOutAndFreesThePortWhenNoRedirectComes) {
  wait_ = 300ms;
  // Without a target function this browser records the address but sends no redirect.
  FakeBrowser browser(port_, nullptr);
  auto r = run("SALESFORCE", browser);
  ASSERT_FALSE(r.ok());
  // The text says 5 minutes whatever callback_wait is; here the wait is 300 ms.
  EXPECT_EQ(r.error(), "OAuth timeout: No callback received within 5 minutes. Please try again.");
  EXPECT_EQ(browser.opened().size(), 1u);
  // Binding again succeeds only if the flow has released the port by the time it returns.
  auto again = CallbackServer::bind(port_);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(OAuthFlowTest, ATokenEndpointThatIsDownOrNeverAnswersEndsTheSignIn) {
  fakes::SilentListener stalled;
  // Limits the whole request to the endpoint that accepts but stays silent; without it this round
  // would last as long as the default limits allow. The closed port fails by itself, and both give
  // the same start of the message.
  limits_.total = 300ms;
  for (const std::string& url : {stalled.url("/token"),
                                 "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/token"}) {
    SCOPED_TRACE(url);
    env_.set("SF_TOKEN_URL", url);
    FakeBrowser browser(port_, right_code);
    auto r = run("SALESFORCE", browser);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Token POST failed: the provider did not answer (", 0), 0u) << r.error();
    EXPECT_EQ(browser.page(), failed_page(r.error()));
    auto again = CallbackServer::bind(port_);
    EXPECT_TRUE(again.ok()) << again.error();
  }
}

// The user closed the tab (or saw the provider's error page) and tries again.
TEST_F(OAuthFlowTest, ANewSignInEndsTheWaitingOne) {
  FakeBrowser abandoned(port_, nullptr);
  std::optional<Result<OAuthTokens>> first;
  // The first sign-in blocks until it is replaced, so it needs its own thread. The optional lets
  // that thread construct the result in place.
  std::thread waiting([&] { first.emplace(run("HUBSPOT", abandoned)); });
  while (abandoned.opened().empty()) std::this_thread::sleep_for(5ms);
  // The first browser has been opened by now, so the first sign-in already holds the port. The
  // second one on the same port has to end it and take over.
  FakeBrowser browser(port_, right_code);
  auto second = run("HUBSPOT", browser);
  // The join must come before first is read, because the other thread writes it.
  waiting.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(browser.page(), kPageComplete);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), "OAuth sign-in replaced by a new sign-in");
  auto again = CallbackServer::bind(port_);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(OAuthFlowTest, AFailedBrowserLaunchStillWaits) {
  wait_ = 200ms;
  SignInOptions options;
  // An opener that fails does not end the flow, so the result is the timeout and not this error.
  options.open_browser = [](const std::string&) -> Result<void> {
    return platform::err("Operation not supported");
  };
  options.callback_wait = wait_;
  auto r = run_oauth_flow("SALESFORCE", crm_provider_table().at("SALESFORCE"), "c", std::nullopt,
                          crm_redirect_uri(port_), port_, options);
  EXPECT_EQ(r.error(), "OAuth timeout: No callback received within 5 minutes. Please try again.");
}

TEST_F(OAuthFlowTest, FailsBeforeTheBrowserOnSettingsAndBindProblems) {
  // This listener is bound without a sign-in waiting on it, so it is not replaced as in the test
  // above, and the flow reports the port as taken.
  auto holder = CallbackServer::bind(port_);
  ASSERT_TRUE(holder.ok());
  FakeBrowser browser(port_, right_code);
  auto r = run("SALESFORCE", browser);
  EXPECT_EQ(r.error(), "bind loopback failed: Address already in use (port " + std::to_string(port_) +
                          " on 127.0.0.1; close the program that holds it, or set LOOPBACK_PORT to "
                          "a free port)");
  (*holder).reset();

  // The holder is released first, so the failures from here on come from the settings and not from
  // the port.
  env_.set("SF_AUTH_URL", "not a url");
  r = run("SALESFORCE", browser);
  EXPECT_FALSE(r.ok());
  env_.set("SF_AUTH_URL", "https://auth.example.test/");
  r = run("SALESFORCE", browser, std::nullopt, "relative/callback");
  EXPECT_FALSE(r.ok());

  env_.unset("SF_TOKEN_URL");
  EXPECT_EQ(run("SALESFORCE", browser).error(), "Set SF_TOKEN_URL in .env");
  // With both addresses missing the message names SF_AUTH_URL, which shows that it is looked up
  // before SF_TOKEN_URL.
  env_.unset("SF_AUTH_URL");
  EXPECT_EQ(run("SALESFORCE", browser).error(), "Set SF_AUTH_URL in .env");
  // The same browser was passed to every run above, so one check covers them all.
  EXPECT_TRUE(browser.opened().empty());
}

// The user edits the file the message names: the `.env` that was read, or
// every place looked at when there was none.
TEST_F(OAuthFlowTest, AMissingScopesLineNamesTheEnvFileRead) {
  FakeBrowser browser(port_, right_code);
  env_.unset("SF_SCOPES");
  // With the scopes and the authorization address both gone, the message still names the scopes,
  // so they are looked up first.
  env_.unset("SF_AUTH_URL");
  auto exe_env = crm_env_path();
  ASSERT_TRUE(exe_env.ok());
  const std::string own_places =
      (exe_env->parent_path() / "resources" / ".env").string() + ", " + exe_env->string();
  // A file at this place would be found before the others and change the messages below, so the
  // test stops early if there is one.
  ASSERT_FALSE(std::filesystem::exists(*exe_env));

  // The order is the order of the search: the places beside the executable, then the working
  // folder and its parents up to the root.
  const std::string none_message = "Set SF_SCOPES in .env file (checked at: " + own_places + ", " +
                                   (root_ / "work" / ".env").string() + ", " +
                                   (root_ / ".env").string() + ", /tmp/.env, /.env)";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("SALESFORCE", browser).error(), none_message);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No .env file found at: " + own_places + ", "), std::string::npos) << err;

  // Found from the working folder upward: in its parent.
  const std::filesystem::path parent_env = root_ / ".env";
  {
    // The enclosing block closes the stream, so the file is completely written before the next
    // sign-in reads it. It sets the address but leaves the scopes out, which keeps the same
    // setting missing.
    std::ofstream out(parent_env);
    out << "SF_AUTH_URL=https://auth.example.test/authorize\n";
  }
  ::testing::internal::CaptureStderr();
  // Once a file has been found the message names that one alone, not the list of places.
  EXPECT_EQ(run("SALESFORCE", browser).error(),
            "Set SF_SCOPES in .env file (checked at: " + parent_env.string() + ")");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Expected .env file location: " + parent_env.string() + "\nDoes .env exist? true"),
            std::string::npos)
      << err;
  EXPECT_TRUE(browser.opened().empty());
}

// Nested quotes are stripped in either style and runs of tabs or blanks count as one separator.
// Order and duplicates are kept, and an empty text gives no scopes, not a single empty one.
TEST(ScopesTest, StripsQuotesAndSplitsAtWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_scopes("a b"), (V{"a", "b"}));
  EXPECT_EQ(parse_scopes("\"a b\""), (V{"a", "b"}));
  EXPECT_EQ(parse_scopes("'a b'"), (V{"a", "b"}));
  EXPECT_EQ(parse_scopes("\"'a b'\""), (V{"a", "b"}));
  EXPECT_EQ(parse_scopes("  a\t\tb  a "), (V{"a", "b", "a"}));
  EXPECT_EQ(parse_scopes(""), V{});
}

}  // namespace
}  // namespace crm
