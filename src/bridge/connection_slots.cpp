#include "bridge/connection_slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace bridge {

void ConnectionSlots::admit(int fd, const Serve& serve) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t open = 0;
  Connection* oldest = nullptr;
  for (Connection& c : conns_) {
    if (c.done_ || c.evicted_) continue;
    ++open;
    // A reply blocked on a caller who does not read holds its slot up to
    // the write deadline: it makes room as an idle connection does.
    const bool on_caller = c.phase_ != Connection::Phase::kServing;
    if (on_caller && (oldest == nullptr || c.since_ < oldest->since_)) oldest = &c;
  }
  if (open >= limits_.connections) {
    if (oldest != nullptr) {
      oldest->evicted_ = true;
      ::shutdown(oldest->fd_, SHUT_RDWR);
    } else if (open >= limits_.connections + limits_.reserved) {
      ::close(fd);  // every slot, the reserve included, is serving a request
      return;
    }
  }
  Connection& conn = conns_.emplace_back();
  conn.fd_ = fd;
  try {
    conn.thread_ = std::thread([serve, c = &conn] { serve(*c); });
  } catch (const std::system_error&) {
    ::close(fd);
    conns_.pop_back();
  }
}

bool ConnectionSlots::enter(Connection& conn, Connection::Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  conn.phase_ = phase;
  conn.since_ = std::chrono::steady_clock::now();
  return !conn.evicted_;
}

void ConnectionSlots::finish(Connection& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(conn.fd_);
  conn.fd_ = -1;
  conn.done_ = true;
}

void ConnectionSlots::reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done_) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (Connection& c : finished) {
    if (c.thread_.joinable()) c.thread_.join();
  }
}

}  // namespace bridge
