#include "bridge/bridge_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bridge/bridge_port.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "fakes/fake_events.h"

namespace bridge {
namespace {

using testing_http::raw_request;
using testing_http::RawReply;
using namespace std::chrono_literals;

// Route tasks that answer what the test sets; std::nullopt drops the sender
// unsent (a task that ended without an answer).
class FakeRoutes final : public BridgeRoutes {
 public:
  explicit FakeRoutes(platform::TaskRunner& tasks) : tasks_(tasks) {}

  std::optional<BridgeAnswer> ask_answer = BridgeAnswer(std::string("the answer"));
  std::chrono::milliseconds ask_delay{0};
  BridgeAnswer start_result = BridgeAnswer(std::string());
  platform::Result<void> clear_result;
  BridgeAnswer transcript_text = BridgeAnswer(std::string("[MIC] hello "));

  std::atomic<int> asks_started{0};
  std::atomic<int> asks_done{0};
  std::atomic<int> stops{0};

  void start(AnswerSender done) override { done->set_value(start_result); }
  void stop() override { ++stops; }
  void ask(AnswerSender answer) override {
    ++asks_started;
    auto result = ask_answer;
    auto delay = ask_delay;
    tasks_.spawn([this, answer = std::move(answer), result, delay]() mutable {
      std::this_thread::sleep_for(delay);
      ++asks_done;
      if (result) answer->set_value(*result);
      answer.reset();
    });
  }
  platform::Result<void> clear() override { return clear_result; }
  platform::Result<std::string> transcript() override { return transcript_text; }

 private:
  platform::TaskRunner& tasks_;
};

class BridgeServerTest : public ::testing::Test {
 protected:
  BridgeServerTest() : app_("com.halvix.test", events_), routes_(tasks_), server_(app_, routes_) {}

  void SetUp() override {
    auto bound = serving_.start(server_);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  void TearDown() override {
    serving_.stop();
    tasks_.wait_idle();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  RawReply get(const std::string& target, const std::string& extra_headers = "") {
    return raw_request(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                  "\r\nConnection: close\r\n" + extra_headers + "\r\n");
  }

  fakes::FakeEvents events_;
  platform::App app_;
  platform::TaskRunner tasks_;
  FakeRoutes routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  std::string headers;  // extra header lines, each ending in \r\n; "{host}" is replaced
  std::string body;
  int status;
  std::string reply;
};

TEST_F(BridgeServerTest, RoutesAndRefusals) {
  const std::string ours = "Origin: halvix://localhost\r\n";
  const std::vector<RouteCase> cases = {
      {"health", "GET", "/health", "", "", 200, "ok"},
      {"health with query", "GET", "/health?x=1&y", "", "", 200, "ok"},
      {"health trailing slash", "GET", "/health/", "", "", 404, "not found"},
      {"health upper case", "GET", "/HEALTH", "", "", 404, "not found"},
      {"unknown path", "GET", "/nothing", "", "", 404, "not found"},
      {"encoded slash is another path", "GET", "/halvix%2Fask", "", "", 404, "not found"},
      {"text-ask without a text chat closes the channel", "POST", "/halvix/text-ask",
       "Content-Type: application/json\r\nContent-Length: 15\r\n", R"({"message":"x"})", 500,
       "Channel error"},
      {"options on a known path", "OPTIONS", "/halvix/ask", ours, "", 200, ""},
      {"options on an unknown path", "OPTIONS", "/nowhere", "", "", 200, ""},
      {"ask", "GET", "/halvix/ask", ours + "Sec-Fetch-Site: cross-site\r\n", "", 200,
       "the answer"},
      {"start by POST", "POST", "/halvix/start", "Content-Length: 0\r\n", "", 200, "starting"},
      {"stop", "GET", "/halvix/stop", "", "", 200, "stopping"},
      {"clear by DELETE", "DELETE", "/halvix/clear", "", "", 200, "transcript cleared"},
      {"transcript", "GET", "/halvix/transcript", "", "", 200, "[MIC] hello "},
      {"host localhost", "GET", "/health", "", "", 200, "ok"},
      {"foreign origin", "GET", "/halvix/transcript", "Origin: https://evil.example\r\n", "",
       403, "forbidden"},
      {"null origin", "GET", "/halvix/start", "Origin: null\r\n", "", 403, "forbidden"},
      {"foreign preflight", "OPTIONS", "/halvix/ask", "Origin: http://127.0.0.1:8080\r\n", "",
       403, "forbidden"},
      {"cross-site without origin", "GET", "/halvix/stop", "Sec-Fetch-Site: cross-site\r\n", "",
       403, "forbidden"},
      {"same-site without origin", "GET", "/halvix/transcript", "Sec-Fetch-Site: same-site\r\n",
       "", 403, "forbidden"},
      {"same-origin fetch metadata", "GET", "/health", "Sec-Fetch-Site: same-origin\r\n", "", 200,
       "ok"},
      {"user-typed address", "GET", "/health", "Sec-Fetch-Site: none\r\n", "", 200, "ok"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: " +
                          (c.name == "host localhost" ? "localhost:" + std::to_string(port_)
                                                      : host()) +
                          "\r\nConnection: close\r\n" + c.headers + "\r\n" + c.body;
    RawReply r = raw_request(port_, request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "halvix://localhost");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type");
  }
  EXPECT_EQ(routes_.stops, 1);
  EXPECT_EQ(events_.payloads("transcript-cleared"), std::vector<nlohmann::json>{nullptr});
}

TEST_F(BridgeServerTest, HostMustNameTheBridge) {
  const std::string port = std::to_string(port_);
  struct HostCase {
    std::string name;
    std::string host_line;
    int status;
  };
  const std::vector<HostCase> cases = {
      {"rebinding name", "Host: evil.example:" + port + "\r\n", 403},
      {"other port", "Host: 127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1) + "\r\n",
       403},
      {"no port", "Host: 127.0.0.1\r\n", 403},
      {"no host", "", 403},
      {"localhost", "Host: localhost:" + port + "\r\n", 200},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = raw_request(
        port_, "GET /health HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(BridgeServerTest, AskErrorsAndClosedChannel) {
  routes_.ask_answer = BridgeAnswer(platform::err("API error (500 Internal Server Error): x"));
  RawReply failed = get("/halvix/ask");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "API error (500 Internal Server Error): x");

  routes_.ask_answer = std::nullopt;
  RawReply closed = get("/halvix/ask");
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body, "Channel error");
}

TEST_F(BridgeServerTest, FailedStartIsReported) {
  routes_.start_result = BridgeAnswer(platform::err("No input device available"));
  RawReply r = get("/halvix/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "No input device available");
}

TEST_F(BridgeServerTest, FailedClearEmitsItsErrorBeforeReplying) {
  routes_.clear_result = platform::err("Permission denied");
  RawReply r = get("/halvix/clear");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Permission denied");
  EXPECT_EQ(events_.payloads("transcript-clear-error"),
            std::vector<nlohmann::json>{"Permission denied"});
  EXPECT_TRUE(events_.payloads("transcript-cleared").empty());
}

TEST_F(BridgeServerTest, BodyOverTheCapIsRefused) {
  const std::string body(32 * 1024 * 1024 + 1, 'x');
  RawReply r = raw_request(port_, "POST /halvix/ask HTTP/1.1\r\nHost: " + host() +
                                      "\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("access-control-allow-origin"), "halvix://localhost");
  EXPECT_EQ(routes_.asks_done, 0);
}

TEST_F(BridgeServerTest, RequestsWaitForTheAskInProgress) {
  routes_.ask_delay = 400ms;
  std::thread ask([&] { EXPECT_EQ(get("/halvix/ask").body, "the answer"); });
  while (routes_.asks_started == 0) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();  // the ask is being served
  EXPECT_EQ(get("/health").body, "ok");
  // The ask's task cannot answer before 400 ms; the health reply comes after it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
  EXPECT_EQ(routes_.asks_started, 1);
  ask.join();
}

TEST_F(BridgeServerTest, ClientThatLeavesMidAskDoesNotStopTheBridge) {
  routes_.ask_delay = 300ms;
  int fd = testing_http::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  testing_http::send_all(fd, "GET /halvix/ask HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  while (routes_.asks_started == 0) std::this_thread::sleep_for(1ms);
  ::close(fd);
  EXPECT_EQ(get("/health").body, "ok");  // served once the ask has finished
  EXPECT_EQ(routes_.asks_done, 1);
  routes_.ask_delay = 0ms;
  EXPECT_EQ(get("/halvix/ask").body, "the answer");
}

TEST_F(BridgeServerTest, SecondBindOfTheSamePortFails) {
  FakeRoutes routes(tasks_);
  BridgeServer second(app_, routes);
  auto bound = second.bind(port_);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(),
            "Bridge bind failed on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
}

TEST_F(BridgeServerTest, StartUpEndsWithCode101WhenThePortIsTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string port = std::to_string(port_);
  EXPECT_EXIT(
      {
        setenv("BRIDGE_PORT", port.c_str(), 1);
        FakeRoutes routes(tasks_);
        start_bridge_server(app_, routes);
      },
      ::testing::ExitedWithCode(101),
      // The threadsafe style re-runs the fixture in the child, on a port of its own.
      "Bridge bind failed on 127\\.0\\.0\\.1:[0-9]+: Address already in use");
}

TEST(ParseBridgePort, Table) {
  struct Case {
    std::string name;
    const char* value;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, 5010},
      {"empty", "", 5010},
      {"lone plus", "+", 5010},
      {"lone minus", "-", 5010},
      {"negative", "-1", 5010},
      {"space before", " 6000", 5010},
      {"space after", "6000 ", 5010},
      {"too large", "65536", 5010},
      {"far too large", "99999999999999999999", 5010},
      {"letters", "abc", 5010},
      {"double plus", "++6000", 5010},
      {"plus", "+6000", 6000},
      {"largest", "65535", 65535},
      {"leading zero", "05010", 5010},
      {"many leading zeros", "0000000000006000", 6000},
      {"zero", "0", 0},
      {"non-ASCII digit", "\xd9\xa1", 5010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_bridge_port(c.value), c.port);
  }
}

}  // namespace
}  // namespace bridge
