// The bridge against hostile and slow callers, through a real socket: caps on
// heads and bodies, callers refused before their body is read, and slow or
// idle connections that never lock out Stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_server.h"
#include "bridge/fake_routes.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "fakes/fake_events.h"
#include "support/resident_memory.h"

namespace bridge {
namespace {

using testing_http::RawReply;
using testsupport::reset_peak_rss;
using testsupport::status_kib;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kCap = 32 * kMiB;

class BridgeLimitsTest : public FakeBridgeTest {
 protected:
  RawReply stop_now() {
    return testing_http::raw_request(
        port_, "POST /halvix/stop HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  }
};

// Sends `total` bytes made by `piece` (1 MiB at a time, the same buffer
// again), stopping when the server no longer reads.
void stream(int fd, size_t total, const std::string& piece) {
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    if (!testing_http::send_all(fd, piece)) return;
  }
}

std::string chunk_of(size_t bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes);
  return size + std::string(bytes, 'x') + "\r\n";
}

TEST_F(BridgeLimitsTest, HeadsAndBodiesStopAtTheirCaps) {
  const std::string ours = "Host: " + host() + "\r\n";
  const std::string foreign = "Host: evil.example:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // up to and including the blank line, or an unfinished head
    size_t stream_bytes;  // then this many bytes of `piece`
    std::string piece;
    std::string tail;  // sent last (the chunked body's end)
    int status;
    std::string reply;
    long peak_mib = 24;  // how far the process may grow meanwhile
  };
  // A body is refused before it is read, or held up to the cap only.
  constexpr long kHeldBody = 160;
  const std::string chunk = chunk_of(kMiB);
  const std::vector<Case> cases = {
      {"foreign Host with a 256 MiB chunked body",
       "POST /halvix/text-ask HTTP/1.1\r\n" + foreign + "Transfer-Encoding: chunked\r\n\r\n",
       256 * kMiB, chunk, "0\r\n\r\n", 403, "forbidden"},
      {"foreign Host with a 256 MiB declared body",
       "POST /halvix/text-ask HTTP/1.1\r\n" + foreign + "Content-Length: 268435456\r\n\r\n",
       256 * kMiB, std::string(kMiB, 'x'), "", 403, "forbidden"},
      {"chunked body over the cap",
       "POST /halvix/text-ask HTTP/1.1\r\n" + ours + "Transfer-Encoding: chunked\r\n\r\n",
       256 * kMiB, chunk, "0\r\n\r\n", 413, "request body too large", kHeldBody},
      {"chunked body at the cap",
       "POST /health HTTP/1.1\r\n" + ours + "Transfer-Encoding: chunked\r\n\r\n", kCap, chunk,
       "0\r\n\r\n", 200, "ok", kHeldBody},
      {"one chunk declaring more than the cap",
       "POST /health HTTP/1.1\r\n" + ours + "Transfer-Encoding: chunked\r\n\r\n2000001\r\n", 0,
       "", "", 413, "request body too large"},
      {"declared length over the cap",
       "POST /health HTTP/1.1\r\n" + ours + "Content-Length: 33554433\r\n\r\n", 0, "", "", 413,
       "request body too large"},
      {"declared length at the cap",
       "POST /health HTTP/1.1\r\n" + ours + "Content-Length: 33554432\r\n\r\n", kCap,
       std::string(kMiB, 'x'), "", 200, "ok", kHeldBody},
      {"a body without a length is no body: the request is answered at once",
       "POST /halvix/stop HTTP/1.1\r\n" + ours + "\r\n", 256 * kMiB, std::string(kMiB, 'x'), "",
       200, "stopping"},
      {"256 MiB header line",
       "GET /health HTTP/1.1\r\n" + ours + "X-Long: ", 256 * kMiB, std::string(kMiB, 'a'), "",
       431, "request header fields too large"},
      {"header lines over 64 KiB in all",
       "GET /health HTTP/1.1\r\n" + ours + std::string(), 66 * 1024, "X-Many: 0123456789abc\r\n",
       "\r\n", 431, "request header fields too large"},
      {"header lines just under 64 KiB", "GET /health HTTP/1.1\r\n" + ours, 62 * 1024,
       "X-Many: 0123456789abc\r\n", "\r\n", 200, "ok"},
      {"request line over 64 KiB", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n", 0,
       "", ours + "\r\n", 431, "request header fields too large"},
      {"malformed request line", "GET\r\n" + ours + "\r\n", 0, "", "", 400, "bad request"},
      {"malformed chunk size",
       "POST /health HTTP/1.1\r\n" + ours + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", "",
       400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak_rss();
    const long rss_before = status_kib("VmRSS");
    int fd = testing_http::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    if (testing_http::send_all(fd, c.head)) {
      stream(fd, c.stream_bytes, c.piece);
      testing_http::send_all(fd, c.tail);
    }
    RawReply r = testing_http::read_reply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status != 200) {
      EXPECT_EQ(r.header("connection"), "close");
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), "halvix://localhost");
    EXPECT_LT((status_kib("VmHWM") - rss_before) / 1024, c.peak_mib) << "peak growth in MiB";
  }
  EXPECT_EQ(routes_.stops, 1);
}

// Callers that open connections and send their heads slowly (one header line
// now and then), or nothing at all, neither hold the bridge nor stay for long.
TEST_F(BridgeLimitsTest, SlowCallersNeverLockOutStop) {
  struct Case {
    std::string name;
    int connections;
  };
  const std::vector<Case> cases = {
      {"8 slow connections", 8}, {"64 slow connections", 64}, {"300 slow connections", 300}};
  std::vector<int> slow;
  std::atomic<bool> dripping{true};
  std::mutex slow_mutex;
  std::thread drip([&] {
    while (dripping) {
      {
        std::lock_guard<std::mutex> lock(slow_mutex);
        for (int fd : slow) testing_http::send_all(fd, "X-Slow: 1\r\n");
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  int idle = testing_http::connect_loopback(port_);  // sends nothing
  ASSERT_GE(idle, 0);
  int kept = testing_http::connect_loopback(port_);  // one request, then quiet
  ASSERT_GE(kept, 0);
  testing_http::send_all(kept, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(testing_http::read_reply(kept).body, "ok");

  int stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(slow_mutex);
      while (static_cast<int>(slow.size()) < c.connections) {
        int fd = testing_http::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        testing_http::send_all(fd, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n");
        slow.push_back(fd);
      }
    }
    std::this_thread::sleep_for(200ms);  // let the bridge take them all in
    RawReply r = stop_now();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "stopping");
    if (r.status == 200) ++stops;
  }
  EXPECT_EQ(routes_.stops, stops);

  // A head that has not arrived after a few seconds is dropped, and so are
  // quiet connections; none of them got a reply to wait for.
  int first_slow;
  {
    std::lock_guard<std::mutex> lock(slow_mutex);
    first_slow = slow.back();
  }
  EXPECT_TRUE(testing_http::closed_within(first_slow, 10000)) << "slow head kept";
  EXPECT_TRUE(testing_http::closed_within(idle, 10000)) << "idle connection kept";
  EXPECT_TRUE(testing_http::closed_within(kept, 10000)) << "idle keep-alive kept";
  dripping = false;
  drip.join();
  for (int fd : slow) ::close(fd);
  ::close(idle);
  ::close(kept);
}

// Waits until no reply bytes have come to `fds` for a while: the bridge has
// written what their callers' buffers take and is blocked on each.
void wait_until_unread_bytes_settle(const std::vector<int>& fds) {
  long last = -1;
  int quiet = 0;
  for (int waited = 0; quiet < 3 && waited < 30000; waited += 100) {
    std::this_thread::sleep_for(100ms);
    long unread = 0;
    for (int fd : fds) {
      int n = 0;
      if (::ioctl(fd, FIONREAD, &n) == 0) unread += n;
    }
    quiet = unread == last ? quiet + 1 : 0;
    last = unread;
  }
}

// Callers that pipeline requests and never read the replies leave each
// connection blocked writing until the write deadline (10 s): such
// connections make room for Stop and /health as idle ones do.
TEST_F(BridgeLimitsTest, CallersThatNeverReadNeverLockOutStop) {
  // 24 replies of 256 KiB: more than the kernel buffers for a caller that
  // does not read (about 4 MiB here), so every writer blocks.
  routes_.transcript_text = BridgeAnswer(std::string(256 * 1024, 't'));
  std::string pipelined;
  for (int i = 0; i < 24; ++i) {
    pipelined += "GET /halvix/transcript HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  }
  std::vector<int> pipelining;
  for (int i = 0; i < 140; ++i) {
    int fd = testing_http::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_http::send_all(fd, pipelined));
    pipelining.push_back(fd);
  }
  wait_until_unread_bytes_settle(pipelining);

  const auto t0 = std::chrono::steady_clock::now();
  int answered = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    RawReply stop = stop_now();
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, "stopping");
    RawReply health = testing_http::raw_request(
        port_, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    answered += (stop.status == 200) + (health.status == 200);
  }
  EXPECT_EQ(routes_.stops, 20);
  std::printf("beside 140 callers that never read: %d of 40 Stop and /health answered in %.0f ms\n",
              answered,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  for (int fd : pipelining) ::close(fd);
}

// Stop ends the loop promptly even with callers mid-request and an ask pending.
TEST_F(BridgeLimitsTest, StopEndsEveryConnection) {
  routes_.ask_delay = 2000ms;
  int asking = testing_http::connect_loopback(port_);
  int slow = testing_http::connect_loopback(port_);
  ASSERT_GE(asking, 0);
  ASSERT_GE(slow, 0);
  testing_http::send_all(asking, "GET /halvix/ask HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  testing_http::send_all(slow, "GET /health HTTP/1.1\r\n");
  while (routes_.asks_started == 0) std::this_thread::sleep_for(1ms);
  serving_.stop();  // returns once every connection thread has ended
  EXPECT_FALSE(server_.running());
  EXPECT_EQ(routes_.asks_done, 0) << "stop waited for the chat service";
  EXPECT_TRUE(testing_http::closed_within(asking, 1000));
  EXPECT_TRUE(testing_http::closed_within(slow, 1000));
  ::close(asking);
  ::close(slow);
}


// Bodies held at once share one budget: past it a caller is refused before
// its body is read, and what the served bodies took (the body, and the
// message parsed from it) is given back.
TEST_F(BridgeLimitsTest, ParallelBodiesShareABudgetAndGiveTheirMemoryBack) {
  constexpr int kCallers = 64;
#ifdef __SANITIZE_ADDRESS__
  // Parsing the messages takes the sanitizer build longer than a caller waits:
  // there the bodies are not JSON (bridge_bench prints the full figures).
  const std::string open, close;
#else
  const std::string open = R"({"message":")";
  const std::string close = R"("})";
#endif
  const std::string piece(kMiB, 'x');
  constexpr size_t kPieces = 31;
  const size_t length = open.size() + kPieces * piece.size() + close.size();
  const std::string head = "POST /halvix/text-ask HTTP/1.1\r\nHost: " + host() +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
                           "\r\n\r\n" + open;
  const long rss_before = status_kib("VmRSS");
  reset_peak_rss();
  std::vector<RawReply> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      int fd = testing_http::connect_loopback(port_);
      if (fd < 0) return;
      bool sending = testing_http::send_all(fd, head);
      // A refused caller stops sending once its reply is there.
      for (size_t n = 0; sending && n < kPieces; ++n) {
        pollfd p{fd, POLLIN, 0};
        sending = ::poll(&p, 1, 0) == 0 && testing_http::send_all(fd, piece);
      }
      if (sending) testing_http::send_all(fd, close);
      replies[static_cast<size_t>(i)] = testing_http::read_reply(fd);
      ::close(fd);
    });
  }
  for (auto& t : callers) t.join();
  const long peak_mib = (status_kib("VmHWM") - rss_before) / 1024;
  const long after_mib = (status_kib("VmRSS") - rss_before) / 1024;

  int served = 0;
  int refused = 0;
  for (const RawReply& r : replies) {
    if (r.status == 500) {
      EXPECT_EQ(r.body, "Channel error");  // the fake routes' text-ask answers nothing
      ++served;
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "too many request bodies at once; try again later");
      EXPECT_EQ(r.header("connection"), "close");
      ++refused;
    }
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(refused, 1);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed blocks resident by design
  // The bodies held, and one text-ask's parse at a time (two copies of its message).
  EXPECT_LT(peak_mib, static_cast<long>((kMaxBodyBytesHeld + 2 * kCap) / kMiB) + 48)
      << "peak growth in MiB";
  EXPECT_LT(after_mib, 64) << "growth in MiB once answered";
#endif
  std::printf("64 parallel 31 MiB text-ask bodies: %d served, %d refused; resident %+ld MiB at "
              "the peak, %+ld MiB after\n",
              served, refused, peak_mib, after_mib);
}

TEST_F(BridgeLimitsTest, BodyPastTheBudgetIsRefusedBeforeItIsRead) {
  const size_t body = kMaxBodyBytesHeld / 2 - kMiB;
  auto head = [&](size_t length) {
    return "POST /health HTTP/1.1\r\nHost: " + host() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Two bodies under way hold the budget.
  std::vector<int> holding;
  for (int i = 0; i < 2; ++i) {
    int fd = testing_http::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing_http::send_all(fd, head(body) + std::string(kMiB, 'x'));
    holding.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  // A third is refused on its head alone; a small body still goes through.
  RawReply refused = testing_http::raw_request(port_, head(body));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many request bodies at once; try again later");
  RawReply small = testing_http::raw_request(
      port_, "POST /halvix/stop HTTP/1.1\r\nHost: " + host() +
                 "\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" +
                 std::string(1024, 'x'));
  EXPECT_EQ(small.body, "stopping");
  // Callers that leave give their share back.
  for (int fd : holding) ::close(fd);
  std::this_thread::sleep_for(200ms);
  RawReply served = testing_http::raw_request(port_, head(body) + std::string(body, 'x'));
  EXPECT_EQ(served.body, "ok");
}

}  // namespace
}  // namespace bridge
