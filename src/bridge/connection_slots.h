// The bridge's open connections, each served on a thread of its own, and the
// choice of which one is closed to make room when every slot is taken, so
// slow, idle or never-reading callers never lock out Stop.
//
// Thread-safe: the accept thread admits and reaps; each connection's thread
// reports its phases on its own Connection and finishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace bridge {

class ConnectionSlots;

// One accepted socket and the thread serving it.
class Connection {
 public:
  // kReading and kWriting wait on the caller, who may never send or read:
  // such a connection may be closed to make room. kServing waits on our side.
  enum class Phase { kReading, kServing, kWriting };

  // Valid until finish(); only the connection's own thread reads it.
  int fd() const { return fd_; }
  // True once closed to make room: its socket is shut down both ways.
  bool evicted() const { return evicted_; }

 private:
  friend class ConnectionSlots;

  int fd_ = -1;  // closed by its thread, under the slots' mutex
  std::thread thread_;
  std::atomic<bool> evicted_{false};
  // Guarded by the slots' mutex.
  bool done_ = false;
  Phase phase_ = Phase::kReading;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

struct SlotLimits {
  // Connections served at once.
  size_t connections = 128;
  // Past them, room for a few newcomers while every slot serves a request on
  // our side (a burst of requests waiting their turn): Stop and /health are
  // answered then too, behind that work, and are never closed unanswered.
  size_t reserved = 16;
};

class ConnectionSlots {
 public:
  using Serve = std::function<void(Connection&)>;

  explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}
  // Joins every thread; their connections must be ending (the server stops).
  ~ConnectionSlots() { reap(true); }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes the accepted socket `fd` and runs `serve` on a thread of its own,
  // first closing the connection that has waited longest on its caller when
  // every slot is taken. `fd` is closed instead when there is no room (or no
  // thread); `serve` must end with finish().
  void admit(int fd, const Serve& serve);
  // Records that `conn` enters `phase` now; false when it was evicted.
  bool enter(Connection& conn, Connection::Phase phase);
  // Closes the connection's socket; its thread ends right after.
  void finish(Connection& conn);
  // Joins the threads of finished connections (all of them with `all`).
  void reap(bool all);

 private:
  const SlotLimits limits_;

  std::mutex mutex_;
  std::list<Connection> conns_;  // guarded by mutex_; nodes stay put while listed
};

}  // namespace bridge
