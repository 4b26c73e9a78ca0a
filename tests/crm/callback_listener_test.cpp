/*
 * Drives the sign-in callback listener over real loopback sockets. The fixture binds a server,
 * runs `oauth_callback_server` on a background thread with the sending half of a `OneShot`, and
 * keeps the receiving half for the test. Requests that are not this sign-in's result are answered
 * by the listener itself and leave the receiver waiting. A matching one arrives as a
 * `PendingRequest` whose client stays blocked until `respond` is called, so such requests run on
 * their own thread, joined after the answer. A test that needs other limits or a fresh listener
 * calls `finish` before `start`.
 */
#include "crm/callback_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>

#include <thread>

#include "crm_test_support.h"

namespace crm {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::exchange_raw;
using testing::read_until_closed;

constexpr const char* kState = "the-state";

// Without a line break `find` gives npos and the whole reply comes back, so an empty or cut-off
// reply shows up in the failed comparison.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// True when the peer closes `fd` (or resets it) within `limit`, having sent nothing.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  // `poll` reports a close or reset as well as data, so the one-byte `recv` tells them apart: 0 is
  // an orderly close, -1 a reset, 1 means the peer sent something. A time-out also gives false,
  // which lets a test use the negation to show that a connection is still open.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A listener on an ephemeral port, its thread and the flow's receiving end.
class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  // A previous listener must have been finished first: assigning to `thread_` while it is joinable
  // would terminate the process. Port 0 lets the system choose a free port, which the tests read
  // back from `server_->port()`.
  void start(const CallbackLimits& limits = {}) {
    auto bound = CallbackServer::bind(0, limits);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = *bound;
    auto [sender, receiver] = OneShot<CallbackResult>::make();
    receiver_.emplace(std::move(receiver));
    // Each listener gets its own flag, so a restart begins with false.
    ended_ = std::make_shared<std::atomic<bool>>(false);
    // The lambda owns all it uses and does not capture `this`. It is `mutable` because the server
    // pointer and the sender are moved out of the captures. The flag is set after the listener
    // function has returned.
    thread_ = std::thread([s = server_, snd = std::move(sender), e = ended_]() mutable {
      oauth_callback_server(std::move(s), std::move(snd), ExpectedCallback{"/oauth/callback", kState});
      *e = true;
    });
  }
  // Ends the listener (if still running) and waits for its thread.
  void finish() {
    // Makes a second call harmless: a test may finish the listener itself, and TearDown then calls
    // this again.
    if (!thread_.joinable()) return;
    receiver_.reset();
    // `stop` is repeated until the thread reports its end, rather than relying on a single call.
    while (!*ended_) {
      server_->stop();
      std::this_thread::sleep_for(5ms);
    }
    thread_.join();
  }
  bool ended_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Reads the flag once more, so an end that falls right on the deadline still counts.
    return *ended_;
  }

  // Nothing handed over so far.
  bool still_waiting() {
    // A result that did arrive would land in this local and be lost to the test, so this belongs
    // where none is expected.
    std::optional<CallbackResult> got;
    return receiver_->wait_for(0ms, got) == OneShot<CallbackResult>::Outcome::kTimeout;
  }

  // Blocks until the listener answers or 10 s pass without data. A request that will be handed
  // over must therefore run on another thread. Any method other than GET, POST and HEAD goes out
  // as OPTIONS.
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
TEST_F(CallbackListenerTest, AnswersEverythingButThisSignInsResultItself) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The cases fall into three groups. Other paths get an empty 200, even with a code in the query.
  // The exact path without a `code` or `error` parameter gets "OK", and names must match whole, so
  // `xcode` and `codes` do not count. A code or error with a missing or wrong state gets the 400
  // page: `the-statf` and `the-stat` show that the state is compared to its last character and
  // full length. HEAD and OPTIONS are not handed over even with the right state.
  const std::vector<Case> cases = {
      {"favicon", "GET", "/favicon.ico", 200, ""},
      {"root", "GET", "/", 200, ""},
      {"other path", "GET", "/other?code=c", 200, ""},
      {"the path inside another", "GET", "/x/oauth/callback?error=1", 200, ""},
      {"the path in the query only", "GET", "/?next=/oauth/callback&code=1", 200, ""},
      {"the path with a trailing slash", "GET", "/oauth/callback/?code=1", 200, ""},
      {"code in the path", "GET", "/oauth/callback/code=1", 200, ""},
      {"options with code", "OPTIONS", "/oauth/callback?code=c&state=the-state", 200, "OK"},
      {"head with code", "HEAD", "/oauth/callback?code=c&state=the-state", 200, ""},
      {"no query", "GET", "/oauth/callback", 200, "OK"},
      {"state only", "GET", "/oauth/callback?state=s", 200, "OK"},
      {"error_description only", "GET", "/oauth/callback?error_description=x", 200, "OK"},
      {"xcode is no code", "GET", "/oauth/callback?xcode=1&codes=2", 200, "OK"},
      // Any page the user has open can send these; they must not end the sign-in.
      {"code without state", "GET", "/oauth/callback?code=x", 400, kPageForeignCallback},
      {"code with another state", "GET", "/oauth/callback?code=x&state=y", 400, kPageForeignCallback},
      {"error without state", "GET", "/oauth/callback?error=access_denied", 400, kPageForeignCallback},
      {"state one character off", "POST", "/oauth/callback?code=x&state=the-statf", 400,
       kPageForeignCallback},
      {"state a prefix", "GET", "/oauth/callback?code=x&state=the-stat", 400, kPageForeignCallback},
      {"state in another parameter", "GET", "/oauth/callback?code=x&xstate=the-state", 400,
       kPageForeignCallback},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.target);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // The line break straight after the path shows that the query was cut off before logging.
  EXPECT_NE(log.find("🔗 Callback server received: GET /oauth/callback\n"), std::string::npos);
  EXPECT_NE(log.find("⏭️  Ignoring validation request (OPTIONS), responding 200 OK"), std::string::npos);
  EXPECT_EQ(log.find("code=c"), std::string::npos);  // queries are never written
  EXPECT_EQ(log.find("state="), std::string::npos);
  EXPECT_EQ(log.find(kState), std::string::npos);
  // One listener served all the cases, so none of them ended the sign-in.
  EXPECT_TRUE(still_waiting());
}

// None of these can be the provider's redirect: each is refused from its head
// alone, without reading a body, and the listener goes on waiting.
TEST_F(CallbackListenerTest, RefusesBodiesAndOversizedHeadsAndGoesOnWaiting) {
  // Carries the right path, state and code, so a refusal can come only from the body or the head.
  // The same target is accepted at the end of the test.
  const std::string result = "/oauth/callback?state=the-state&code=c";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // The declared 314572800 bytes are 300 MiB, of which none is sent here. A listener that waited
  // for the body would not answer in time.
  const std::vector<Case> cases = {
      {"declared body", "POST " + result + " HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"chunked body", "POST " + result + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"a coding that is not chunked",
       "GET " + result + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"head over 64 KiB",
       "GET " + result + " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many fields over 64 KiB",
       [&] {
         std::string r = "GET " + result + " HTTP/1.1\r\nHost: h\r\n";
         // No single field is large, but together they are: the lines take 8 to 11 bytes each,
         // 86,890 in total, against a limit of 65,536.
         for (int i = 0; i < 8000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange_raw(server_->port(), c.request);
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_NE(reply.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_TRUE(still_waiting());
  }
  // A body that keeps coming: refused at its head, long before it could be read.
  int fd = connect_loopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string head = "POST " + result + " HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string mib(1 << 20, 'b');
  std::string reply;
  // Keeps sending until an answer appears, up to the declared 300 MiB. The non-blocking `recv`
  // looks for the answer between sends, and a failed send means the peer has closed. MSG_NOSIGNAL
  // turns the broken pipe into an error instead of a signal that would kill the test.
  for (int sent = 0; sent < 300 && reply.empty(); ++sent) {
    if (::send(fd, mib.data(), mib.size(), MSG_NOSIGNAL) <= 0) break;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  // The send may have failed before the answer was read, so what is still waiting on the socket is
  // collected here.
  if (reply.empty()) reply = read_until_closed(fd, 2s);
  ::close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Content Too Large");

  std::thread browser([&] { (void)request("GET", result); });
  std::optional<CallbackResult> got;
  ASSERT_EQ(receiver_->wait_for(5s, got), OneShot<CallbackResult>::Outcome::kValue);
  // Index 0 of the result is the pending request, index 1 an error text.
  ASSERT_EQ(got->index(), 0u);
  EXPECT_EQ(std::get<0>(*got).target(), result);
  // Releases the browser thread, which is blocked on its answer; joining before this would wait
  // for its read time-out.
  std::get<0>(*got).respond("x");
  browser.join();
}

// Connections that never finish a head hold nothing for long, and a crowd of
// them cannot keep a newcomer out.
TEST_F(CallbackListenerTest, ClosesConnectionsThatHoldNoRequest) {
  // Ends the listener that SetUp started with default limits, to make way for one with short
  // limits.
  finish();
  CallbackLimits limits;
  limits.idle = 200ms;
  limits.head = 300ms;
  start(limits);
  int idle = connect_loopback(server_->port());
  int slow = connect_loopback(server_->port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // One byte every 50 ms: the head would take 2.5 s.
  const std::string head = "GET /oauth/callback?state=the-state&code=c HTTP/1.1\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  // A byte every 50 ms stays well under the 200 ms idle limit, so it is the 300 ms limit on the
  // whole head that must end this connection. The silent `idle` socket tests the other limit.
  for (char ch : head) {
    if (::send(slow, &ch, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) break;
  }
  EXPECT_TRUE(closed_within(slow, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(closed_within(idle, 1s));
  ::close(idle);
  ::close(slow);
  EXPECT_TRUE(still_waiting());

  finish();
  // Back to the default time limits, so that a close in this part comes from the connection count
  // and not from the short time-outs above.
  limits = CallbackLimits{};
  limits.max_connections = 4;
  start(limits);
  std::vector<int> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(connect_loopback(server_->port()));
  std::this_thread::sleep_for(100ms);  // all accepted
  crowd.push_back(connect_loopback(server_->port()));
  EXPECT_TRUE(closed_within(crowd[0], 1s));  // the oldest made room
  // The fifth connection pushes out one old one, not more.
  EXPECT_FALSE(closed_within(crowd[1], 200ms));
  std::thread browser([&] { (void)request("GET", "/oauth/callback?state=the-state&code=c"); });
  std::optional<CallbackResult> got;
  ASSERT_EQ(receiver_->wait_for(5s, got), OneShot<CallbackResult>::Outcome::kValue);
  ASSERT_EQ(got->index(), 0u);
  std::get<0>(*got).respond("x");
  browser.join();
  for (int fd : crowd) ::close(fd);
}

TEST_F(CallbackListenerTest, HandsOverTheFirstResultAndLetsTheFlowAnswer) {
  // Filled on the browser thread and read after the join, so it needs no lock.
  std::optional<httplib::Result> answer;
  std::thread browser([&] { answer.emplace(request("GET", "/oauth/callback?state=the-state&code=c")); });
  std::optional<CallbackResult> got;
  ASSERT_EQ(receiver_->wait_for(10s, got), OneShot<CallbackResult>::Outcome::kValue);
  ASSERT_EQ(got->index(), 0u);
  PendingRequest& pending = std::get<0>(*got);
  EXPECT_EQ(pending.method(), "GET");
  EXPECT_EQ(pending.target(), "/oauth/callback?state=the-state&code=c");
  pending.respond("page");
  browser.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_EQ((*answer)->body, "page");
  EXPECT_EQ((*answer)->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  // The listener has ended and released its port.
  ASSERT_TRUE(ended_within(5s));
  // The fixture still holds `server_`, so the port must have been released by the end of serving
  // and not by the server's destruction. Binding a port still in use would fail.
  auto again = CallbackServer::bind(static_cast<uint16_t>(server_->port()));
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(CallbackListenerTest, ResultTargetsThatAreHandedOver) {
  // Each case is a fresh listener: one hand-over ends it.
  finish();
  // A matching state is enough for a hand-over: an empty `code` counts, and so does `xerror=1`,
  // which is neither a code nor an error. `/favicon.ico` inside a query value does not make it a
  // favicon request.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/oauth/callback?code=&state=the-state"},
           {"GET", "/oauth/callback?error=access_denied&state=the-state"},
           {"GET", "/oauth/callback?xerror=1&state=the-state"},
           {"GET", "/oauth/callback?code=c&x=/favicon.ico&state=the-state"},
           {"POST", "/oauth/callback?state=the-state&code=c"}}) {
    SCOPED_TRACE(method + " " + target);
    start();
    // The thread gets its own copies through named captures, since C++17 lambdas cannot capture
    // structured bindings directly.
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
  // With the receiving end closed the hand-over fails, so the listener has to answer by itself.
  // That is why the request can run on the test's own thread.
  receiver_->close();
  auto r = request("GET", "/oauth/callback?code=c&state=the-state");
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
  // `rfind` from position 0 yields 0 only for a prefix; the rest of the message is left open.
  EXPECT_EQ(std::get<1>(*got).rfind("Server receive error: ", 0), 0u);
}

TEST(CallbackServerTest, ASecondBindOfATakenPortFails) {
  // `first` stays in scope and keeps the port taken while the second bind is tried.
  auto first = CallbackServer::bind(0);
  ASSERT_TRUE(first.ok());
  auto second = CallbackServer::bind(static_cast<uint16_t>((*first)->port()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
}  // namespace crm
