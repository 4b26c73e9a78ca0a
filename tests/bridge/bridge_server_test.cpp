#include "bridge/bridge_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/bridge_port.h"
#include "bridge/fake_routes.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "fakes/fake_events.h"
#include "platform/page_bridge.h"

namespace bridge {
namespace {

using testing_http::raw_request;
using testing_http::RawReply;
using namespace std::chrono_literals;

class BridgeServerTest : public FakeBridgeTest {
 protected:
  RawReply get(const std::string& target, const std::string& extra_headers = "") {
    return raw_request(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                  "\r\nConnection: close\r\n" + extra_headers + "\r\n");
  }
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
      {"empty origin", "GET", "/halvix/stop", "Origin:\r\n", "", 403, "forbidden"},
      {"second host", "GET", "/health", "Host: evil.example\r\n", "", 403, "forbidden"},
      {"second host naming the bridge too", "GET", "/health", "Host: {host}\r\n", "", 403,
       "forbidden"},
      {"second origin", "GET", "/halvix/stop", ours + "Origin: https://evil.example\r\n", "",
       403, "forbidden"},
      {"our origin twice", "GET", "/health", ours + ours, "", 403, "forbidden"},
      {"second fetch mark", "GET", "/halvix/stop",
       "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n", "", 403, "forbidden"},
      {"cross-site in capitals", "GET", "/halvix/stop", "Sec-Fetch-Site: CROSS-SITE\r\n", "",
       403, "forbidden"},
      {"same-site in mixed case", "GET", "/halvix/transcript", "Sec-Fetch-Site: Same-Site\r\n",
       "", 403, "forbidden"},
      {"header names in any case", "GET", "/health", "ORIGIN: halvix://localhost\r\n", "", 200,
       "ok"},
      {"fragment is part of the path", "GET", "/halvix/stop#x", "", "", 404, "not found"},
      {"fragment after the query", "GET", "/health?a#b", "", "", 200, "ok"},
      {"bodiless POST is an empty body", "POST", "/halvix/stop", "", "", 200, "stopping"},
      {"bodiless text-ask", "POST", "/halvix/text-ask", "", "", 500, "Channel error"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = c.headers;
    if (auto at = headers.find("{host}"); at != std::string::npos) headers.replace(at, 6, host());
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: " +
                          (c.name == "host localhost" ? "localhost:" + std::to_string(port_)
                                                      : host()) +
                          "\r\nConnection: close\r\n" + headers + "\r\n" + c.body;
    RawReply r = raw_request(port_, request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "halvix://localhost");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type");
  }
  EXPECT_EQ(routes_.stops, 2);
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

// A chat service that takes its time holds only the asks: the quick routes
// answer while the first ask is pending, and a second ask waits its turn.
TEST_F(BridgeServerTest, OtherRoutesAnswerWhileAnAskIsPending) {
  routes_.ask_delay = 1500ms;
  routes_.number_answers = true;
  std::vector<std::string> answered;  // in the order the replies came
  std::mutex answered_mutex;
  auto ask = [&] {
    std::string body = get("/halvix/ask").body;
    std::lock_guard<std::mutex> lock(answered_mutex);
    answered.push_back(body);
  };
  std::thread first(ask);
  while (routes_.asks_started == 0) std::this_thread::sleep_for(1ms);
  std::thread second(ask);

  EXPECT_EQ(get("/halvix/stop").body, "stopping");
  EXPECT_EQ(get("/health").body, "ok");
  EXPECT_EQ(get("/halvix/transcript").body, "[MIC] hello ");
  EXPECT_EQ(routes_.asks_done, 0) << "the quick routes waited for the ask";
  EXPECT_EQ(routes_.asks_started, 1) << "the second ask did not wait for the first";

  first.join();
  second.join();
  EXPECT_EQ(answered, (std::vector<std::string>{"the answer 1", "the answer 2"}));
}

TEST_F(BridgeServerTest, ClientThatLeavesMidAskDoesNotStopTheBridge) {
  routes_.ask_delay = 300ms;
  int fd = testing_http::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  testing_http::send_all(fd, "GET /halvix/ask HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  while (routes_.asks_started == 0) std::this_thread::sleep_for(1ms);
  ::close(fd);
  EXPECT_EQ(get("/health").body, "ok");
  tasks_.wait_idle();
  EXPECT_EQ(routes_.asks_done, 1);
  routes_.ask_delay = 0ms;
  EXPECT_EQ(get("/halvix/ask").body, "the answer");
}

// Bytes the server sends on `fd` until it closes or `ms` pass.
std::string read_for(int fd, int ms) {
  std::string got;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A body whose framing the bridge cannot know is refused, never read as the
// next request: here the body is a transcript request.
TEST_F(BridgeServerTest, TransferCodingMustEndInChunked) {
  const std::string smuggled =
      "GET /halvix/transcript HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string chunked = size + std::string("\r\n") + smuggled + "\r\n0\r\n\r\n";
  struct Case {
    std::string coding;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"gzip", smuggled, 400, "bad request"},
      {"identity", smuggled, 400, "bad request"},
      {"chunked, identity", chunked, 400, "bad request"},
      {"chunked", chunked, 200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    int fd = testing_http::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing_http::send_all(fd, "POST /health HTTP/1.1\r\nHost: " + host() +
                                   "\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + c.body);
    const std::string got = read_for(fd, 1000);
    ::close(fd);
    RawReply r = testing_http::parse_reply(got);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status == 400) {
      EXPECT_EQ(r.header("connection"), "close");
    }
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << got;
  }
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

// Run in a child of its own: the started bridge lives until its process ends.
TEST_F(BridgeServerTest, StartUpTellsThePageThePortItBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("BRIDGE_PORT", "0", 1);
        FakeRoutes routes(tasks_);
        start_bridge_server(app_, routes);
        const auto* endpoint = app_.try_state<platform::BridgeEndpoint>();
        const uint16_t port = endpoint != nullptr ? endpoint->port : 0;
        const auto health = raw_request(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(port) +
                                                  "\r\nConnection: close\r\n\r\n");
        std::fprintf(stderr, "port %u answers %s\n", port, health.body.c_str());
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "port [1-9][0-9]* answers ok");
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
