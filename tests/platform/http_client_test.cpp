#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "fakes/loopback_server.h"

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
