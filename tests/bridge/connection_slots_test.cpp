// Which connection makes room when every slot is taken, through a real
// socket: callers that never read and reconnect as soon as they are closed,
// on a machine whose every core is busy, never cost Stop or /health its answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/connection_slots.h"
#include "bridge/fake_routes.h"
#include "bridge/raw_http.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every core this process may run on spins while this lives, so the bridge's threads wait for a CPU
// as they do on a loaded machine.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    for (int i = 0; i < cores; ++i) {
      spinners_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    done_ = true;
    for (auto& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> spinners_;
};

// `callers` connections that pipeline `request` for as long as the bridge
// takes it and never read a reply (their receive buffers are small, so the
// bridge soon blocks writing to them); each one closed is opened again at once.
class ReconnectingFlood {
 public:
  ReconnectingFlood(uint16_t port, const std::string& request, int callers) : port_(port) {
    while (pipelined_.size() < 16 * 1024) pipelined_ += request;
    constexpr int kDrivers = 3;
    for (int d = 0; d < kDrivers; ++d) {
      drivers_.emplace_back([this, n = callers / kDrivers + (d < callers % kDrivers)] { drive(n); });
    }
  }
  ~ReconnectingFlood() {
    done_ = true;
    for (auto& t : drivers_) t.join();
  }

  int connects() const { return connects_; }

 private:
  struct Caller {
    int fd = -1;
    size_t offset = 0;  // into pipelined_, which repeats without end
  };

  void open(Caller& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Caller{};
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return;  // tried again on the next round
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    c.fd = fd;
    ++connects_;
  }

  void drive(int callers) {
    std::vector<Caller> mine(static_cast<size_t>(callers));
    std::vector<pollfd> fds(mine.size());
    while (!done_) {
      for (size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].fd < 0) open(mine[i]);
        fds[i] = {mine[i].fd, POLLOUT | POLLRDHUP, 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < mine.size(); ++i) {
        Caller& c = mine[i];
        if (c.fd < 0) continue;
        if (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) {
          open(c);
          continue;
        }
        if ((fds[i].revents & POLLOUT) == 0) continue;
        ssize_t n = ::send(c.fd, pipelined_.data() + c.offset, pipelined_.size() - c.offset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.offset = (c.offset + static_cast<size_t>(n)) % pipelined_.size();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          open(c);
        }
      }
    }
    for (Caller& c : mine) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const uint16_t port_;
  std::string pipelined_;  // whole requests, about 16 KiB
  std::atomic<bool> done_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> drivers_;
};

class ConnectionSlotsTest : public FakeBridgeTest {};

// With every slot taken, a connection that has not sent its first request
// yet (the oldest here) stays while served ones whose callers do not read
// their replies are there to make room.
TEST_F(ConnectionSlotsTest, ServedCallersThatDoNotReadMakeRoomBeforeANewcomer) {
  routes_.transcript_text = BridgeAnswer(std::string(256 * 1024, 't'));
  int newcomer = testing_http::connect_loopback(port_);
  ASSERT_GE(newcomer, 0);
  const std::string transcripts =
      "GET /halvix/transcript HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" +
      "GET /halvix/transcript HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<int> blocked;
  while (blocked.size() + 1 < SlotLimits{}.connections) {
    int fd = testing_http::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_http::send_all(fd, transcripts));
    blocked.push_back(fd);
  }
  // Each served, its first reply more than the buffers on the way take.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    const bool all = std::all_of(blocked.begin(), blocked.end(), [](int fd) {
      int n = 0;
      return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
    });
    if (all) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);

  testing_http::RawReply health = testing_http::raw_request(
      port_, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.body, "ok");
  EXPECT_FALSE(testing_http::closed_within(newcomer, 300)) << "the newcomer was closed";
  ::close(newcomer);
  for (int fd : blocked) ::close(fd);
}

// Stop and /health come as newcomers into slots that are all taken, and on
// a busy machine their threads may not run for a while after they are
// accepted: before their request is read they are never the ones closed.
TEST_F(ConnectionSlotsTest, ReconnectingCallersThatNeverReadNeverLockOutStopOrHealth) {
  constexpr int kCallers = 300;
  BusyCores busy;
  ReconnectingFlood flood(port_, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                          kCallers);
  // Under way once the callers have been closed and come back a few times.
  for (auto until = Clock::now() + 10s; flood.connects() < 4 * kCallers && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }

  // A few callers at once, as the page and other programs would be.
  constexpr int kProbers = 4;
  constexpr int kTriesEach = 15;
  const int connects_before = flood.connects();
  const auto t0 = Clock::now();
  std::atomic<int> stops{0};
  std::atomic<int> healths{0};
  std::vector<std::thread> probers;
  for (int p = 0; p < kProbers; ++p) {
    probers.emplace_back([&] {
      for (int i = 0; i < kTriesEach; ++i) {
        testing_http::RawReply stop = testing_http::raw_request(
            port_,
            "POST /halvix/stop HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
        stops += stop.status == 200 && stop.body == "stopping";
        testing_http::RawReply health = testing_http::raw_request(
            port_, "GET /health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
        healths += health.status == 200 && health.body == "ok";
      }
    });
  }
  for (auto& t : probers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int reconnects = flood.connects() - connects_before;
  constexpr int kTries = kProbers * kTriesEach;
  std::printf("beside %d reconnecting callers that never read, every core busy: Stop %d of %d, "
              "/health %d of %d answered in %.1f s; %d reconnects meanwhile\n",
              kCallers, stops.load(), kTries, healths.load(), kTries, seconds, reconnects);
  EXPECT_EQ(stops, kTries);
  EXPECT_EQ(healths, kTries);
  EXPECT_EQ(routes_.stops, kTries);
  EXPECT_GT(reconnects, 0) << "the flood had stopped";
}

}  // namespace
}  // namespace bridge
