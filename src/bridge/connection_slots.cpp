#include "bridge/connection_slots.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace bridge {
namespace {

// What make_room() saw of a connection before it polled the socket.
struct Seen {
  Connection::Phase phase;
  std::chrono::steady_clock::time_point since;
  bool reader_waits;
};

// Whether the caller held the connection up as it was `seen`, with `p` its
// socket polled since: in kReading the reader waited and no byte waited to
// be read; in kWriting no more bytes fitted; or the caller has gone. A
// request that has arrived but waits for its thread (which may not have run
// yet on a busy machine) waits on our side instead, as does a reply that can
// still be written.
bool waiting_on_caller(const Seen& seen, const pollfd& p) {
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & p.events) != 0) return false;
  return seen.phase == Connection::Phase::kWriting || seen.reader_waits;
}

}  // namespace

bool ConnectionSlots::make_room() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection*> held;  // open, and not serving a request
  std::vector<Seen> seen;
  size_t open = 0;
  for (Connection& c : conns_) {
    if (c.done_ || c.evicted_) continue;
    ++open;
    // Read before the poll: a reader that wakes for bytes clears its mark
    // before it takes them, so the poll cannot miss bytes it has taken.
    const Seen s{c.phase_, c.since_, c.reading_waits_};
    if (s.phase == Connection::Phase::kServing) continue;
    held.push_back(&c);
    seen.push_back(s);
  }
  if (open < limits_.connections) return true;

  std::vector<pollfd> fds;
  fds.reserve(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    const short events = seen[i].phase == Connection::Phase::kWriting ? POLLOUT : POLLIN;
    fds.push_back({held[i]->fd_, events, 0});
  }
  ::poll(fds.data(), fds.size(), 0);
  // Served connections first, so a newcomer is closed only while it is slow
  // to send its first request and no served one waits on its caller. Among
  // equals, the one that has waited longest.
  size_t victim = held.size();
  for (size_t i = 0; i < held.size(); ++i) {
    Connection& c = *held[i];
    // Still as seen: the same phase since the same moment, the reader still waiting.
    const bool unchanged = c.phase_ == seen[i].phase && c.since_.load() == seen[i].since &&
                           c.reading_waits_ == seen[i].reader_waits;
    if (!unchanged || !waiting_on_caller(seen[i], fds[i])) continue;
    if (victim == held.size()) {
      victim = i;
      continue;
    }
    const bool served = c.served_;
    const bool victim_served = held[victim]->served_;
    if ((served && !victim_served) ||
        (served == victim_served && seen[i].since < seen[victim].since)) {
      victim = i;
    }
  }
  if (victim < held.size()) {
    held[victim]->evicted_ = true;
    ::shutdown(held[victim]->fd_, SHUT_RDWR);
    return true;
  }
  return open < limits_.connections + limits_.reserved;
}

void ConnectionSlots::admit(int fd, const Serve& serve) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& conn = conns_.emplace_back();
  conn.fd_ = fd;
  try {
    std::thread([this, serve, c = &conn] {
      serve(*c);
      finish(*c);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    conns_.pop_back();
  }
}

bool ConnectionSlots::enter(Connection& conn, Connection::Phase phase) {
  if (phase == Connection::Phase::kServing) conn.served_ = true;
  conn.since_ = std::chrono::steady_clock::now();
  conn.phase_ = phase;
  return !conn.evicted_;
}

void ConnectionSlots::finish(Connection& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(conn.fd_);
  conn.fd_ = -1;
  conn.done_ = true;
  ended_.notify_all();
}

void ConnectionSlots::reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  conns_.remove_if([](const Connection& c) { return c.done_; });
}

void ConnectionSlots::wait_all() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] {
    return std::all_of(conns_.begin(), conns_.end(), [](const Connection& c) { return c.done_; });
  });
  conns_.clear();
}

}  // namespace bridge
