#include "crm/callback_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace crm {
namespace {

using namespace std::chrono_literals;

// A listener on an ephemeral port, its thread and the flow's receiving end.
class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  void start() {
    auto bound = CallbackServer::bind(0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = *bound;
    auto [sender, receiver] = OneShot<CallbackResult>::make();
    receiver_.emplace(std::move(receiver));
    ended_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([s = server_, snd = std::move(sender), e = ended_]() mutable {
      oauth_callback_server(std::move(s), std::move(snd), "/oauth/callback");
      *e = true;
    });
  }
  // Ends the listener (if still running) and waits for its thread.
  void finish() {
    if (!thread_.joinable()) return;
    receiver_.reset();
    while (!*ended_) {
      server_->stop();
      std::this_thread::sleep_for(5ms);
    }
    thread_.join();
  }
  bool ended_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return *ended_;
  }

  httplib::Result request(const std::string& method, const std::string& target) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(10, 0);
    if (method == "GET") return c.Get(target.c_str());
    if (method == "POST") return c.Post(target.c_str(), "", "text/plain");
    if (method == "HEAD") return c.Head(target.c_str());
    return c.Options(target.c_str());
  }

  std::shared_ptr<CallbackServer> server_;
  std::optional<OneShot<CallbackResult>::Receiver> receiver_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread thread_;
};

// Every answer is an HTML page: the flow's pages are markup.
TEST_F(CallbackListenerTest, AnswersEverythingButAnAuthorizationResultItself) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"favicon", "GET", "/favicon.ico", ""},
      {"root", "GET", "/", ""},
      {"other path", "GET", "/other?code=c", ""},
      {"the path inside another", "GET", "/x/oauth/callback?error=1", ""},
      {"the path in the query only", "GET", "/?next=/oauth/callback&code=1", ""},
      {"the path with a trailing slash", "GET", "/oauth/callback/?code=1", ""},
      {"code in the path", "GET", "/oauth/callback/code=1", ""},
      {"options with code", "OPTIONS", "/oauth/callback?code=c", "OK"},
      {"head with code", "HEAD", "/oauth/callback?code=c", ""},
      {"no query", "GET", "/oauth/callback", "OK"},
      {"state only", "GET", "/oauth/callback?state=s", "OK"},
      {"error_description only", "GET", "/oauth/callback?error_description=x", "OK"},
      {"xcode is no code", "GET", "/oauth/callback?xcode=1&codes=2", "OK"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.target);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("🔗 Callback server received: GET /oauth/callback\n"), std::string::npos);
  EXPECT_NE(log.find("⏭️  Ignoring validation request (OPTIONS), responding 200 OK"), std::string::npos);
  EXPECT_EQ(log.find("code=c"), std::string::npos);  // queries are never written
  EXPECT_EQ(log.find("state="), std::string::npos);
  std::optional<CallbackResult> got;
  EXPECT_EQ(receiver_->wait_for(0ms, got), OneShot<CallbackResult>::Outcome::kTimeout);
}

TEST_F(CallbackListenerTest, HandsOverTheFirstResultAndLetsTheFlowAnswer) {
  std::optional<httplib::Result> answer;
  std::thread browser([&] { answer.emplace(request("GET", "/oauth/callback?state=s&code=c")); });
  std::optional<CallbackResult> got;
  ASSERT_EQ(receiver_->wait_for(10s, got), OneShot<CallbackResult>::Outcome::kValue);
  ASSERT_EQ(got->index(), 0u);
  PendingRequest& pending = std::get<0>(*got);
  EXPECT_EQ(pending.method(), "GET");
  EXPECT_EQ(pending.target(), "/oauth/callback?state=s&code=c");
  pending.respond("page");
  browser.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_EQ((*answer)->body, "page");
  EXPECT_EQ((*answer)->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  // The listener has ended and released its port.
  ASSERT_TRUE(ended_within(5s));
  auto again = CallbackServer::bind(static_cast<uint16_t>(server_->port()));
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(CallbackListenerTest, ResultTargetsThatAreHandedOver) {
  // Each case is a fresh listener: one hand-over ends it.
  finish();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/oauth/callback?code="},
           {"GET", "/oauth/callback?error=access_denied&state=s"},
           {"GET", "/oauth/callback?xerror=1"},
           {"GET", "/oauth/callback?code=c&x=/favicon.ico"},
           {"POST", "/oauth/callback?code=c"}}) {
    SCOPED_TRACE(method + " " + target);
    start();
    std::thread browser([&, m = method, t = target] { (void)request(m, t); });
    std::optional<CallbackResult> got;
    ASSERT_EQ(receiver_->wait_for(10s, got), OneShot<CallbackResult>::Outcome::kValue);
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(std::get<0>(*got).target(), target);
    std::get<0>(*got).respond("x");
    browser.join();
    EXPECT_TRUE(ended_within(5s));
    finish();
  }
}

TEST_F(CallbackListenerTest, AResultNobodyWaitsForGets500AndEndsTheListener) {
  receiver_->close();
  auto r = request("GET", "/oauth/callback?code=c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(ended_within(5s));
}

TEST_F(CallbackListenerTest, StoppingTheServerSendsAReceiveError) {
  // Let serving begin, then stop it as the flow does on its time-out.
  ASSERT_TRUE(request("GET", "/").operator bool());
  server_->stop();
  std::optional<CallbackResult> got;
  ASSERT_EQ(receiver_->wait_for(10s, got), OneShot<CallbackResult>::Outcome::kValue);
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got).rfind("Server receive error: ", 0), 0u);
}

TEST(CallbackServerTest, ASecondBindOfATakenPortFails) {
  auto first = CallbackServer::bind(0);
  ASSERT_TRUE(first.ok());
  auto second = CallbackServer::bind(static_cast<uint16_t>((*first)->port()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
}  // namespace crm
