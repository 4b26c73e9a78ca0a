// The bridge's open connections, each served on a thread of its own, and the
// choice of which one is closed to make room when every slot is taken, so
// slow, idle, never-reading or reconnecting callers never lock out Stop.
//
// Thread-safe: the accept thread makes room, admits and reaps; each
// connection's thread reports its phases on its own Connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace bridge {

class ConnectionSlots;

// One accepted socket and the thread serving it.
class Connection {
 public:
  // kReading and kWriting may wait on the caller, who may never send or
  // read: such a connection may be closed to make room while it does (its
  // socket and reader show it). kServing waits on our side.
  enum class Phase { kReading, kServing, kWriting };

  // Valid while `serve` runs; only the connection's own thread reads it.
  int fd() const { return fd_; }
  // True once closed to make room: its socket is shut down both ways.
  bool evicted() const { return evicted_; }
  // For the connection's request reader: set while it waits for the caller.
  std::atomic<bool>& reading_waits() { return reading_waits_; }

 private:
  friend class ConnectionSlots;
  using Clock = std::chrono::steady_clock;

  int fd_ = -1;        // closed by its thread once served, under the slots' mutex
  bool done_ = false;  // guarded by the slots' mutex

  // Written by the connection's thread without a lock, read by make_room():
  // with one mutex taken at each phase of every request, 300 pipelining
  // callers left most connection threads and the accept thread queued on it.
  std::atomic<Phase> phase_{Phase::kReading};
  std::atomic<Clock::time_point> since_{Clock::now()};  // when the phase began
  std::atomic<bool> served_{false};                     // a request has been read
  std::atomic<bool> reading_waits_{false};
  std::atomic<bool> evicted_{false};
};

struct SlotLimits {
  // Connections served at once.
  size_t connections = 128;
  // Past them, room for a few newcomers while every slot serves a request on
  // our side (a burst of requests waiting their turn): Stop and /health are
  // answered then too, behind that work; past them newcomers wait to be
  // accepted, never closed unanswered.
  size_t reserved = 16;
};

class ConnectionSlots {
 public:
  using Serve = std::function<void(Connection&)>;

  explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}
  // Waits for every connection to end; they must be ending (the server stops).
  ~ConnectionSlots() { wait_all(); }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Makes room for one more connection before it is accepted: true when a
  // slot (or, while every slot serves a request, the reserve) is free, or
  // once a connection waiting on its caller was closed for it. Served
  // connections blocked on their caller go first, longest first; one whose
  // first request has not been read yet goes only when none is, and never
  // while its request waits to be read. False when none can go: the newcomer
  // should wait in the listen queue and this be asked again shortly.
  bool make_room();
  // Takes the accepted socket `fd` and runs `serve` on a thread of its own,
  // then closes the socket. `fd` is closed at once when no thread can start.
  void admit(int fd, const Serve& serve);
  // Records that `conn` enters `phase` now; false when it was evicted.
  // Takes no lock: every connection calls it a few times per request.
  bool enter(Connection& conn, Connection::Phase phase);
  // Forgets the connections that have ended. Never waits: the threads are
  // detached, since joining one that has ended but not yet run again to exit
  // held the accept thread for seconds on a loaded machine.
  void reap();
  // Waits until every connection has ended, then forgets them.
  void wait_all();

 private:
  // Ends a connection whose `serve` has returned: after this its thread
  // touches nothing of ours.
  void finish(Connection& conn);

  const SlotLimits limits_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Connection> conns_;  // guarded by mutex_; nodes stay put while listed
};

}  // namespace bridge
