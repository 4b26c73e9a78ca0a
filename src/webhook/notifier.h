// Notifier: posts queued webhook notifications one at a time, in the order
// they were queued, on a worker thread of its own, so that no answer waits
// for a receiver. Every App has one, made on first use (App::state). It
// holds only what it queued, never the App. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "webhook/webhook.h"

namespace webhook {

class Notifier {
 public:
  // Beyond this many waiting posts (a receiver stalled for minutes) new ones
  // are dropped, so a dead receiver cannot grow the queue without bound.
  static constexpr size_t kMaxWaiting = 32;
  // Bytes held at once, waiting and in flight. A text-ask notification
  // carries the message and the photo, about as large as its request body:
  // this is what the bridge itself may hold of request bodies.
  static constexpr size_t kMaxHeldBytes = 64u * 1024 * 1024;

  Notifier();
  // Drops what still waits and lets the post in flight end, which takes at
  // most its own time limit.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues `notification` behind the earlier ones and returns at once. With
  // kMaxWaiting already waiting it is dropped with the failure line
  // "... failed for event <event>: too many notifications waiting". Past
  // kMaxHeldBytes the oldest waiting ones are dropped until it fits, each
  // with the line "... failed for event <event>: notifications waiting would
  // hold more than 64 MiB"; one that cannot fit beside the post in flight is
  // dropped itself with that line.
  void enqueue(Notification notification);

  // Returns once nothing waits and no post is in flight (tests).
  void wait_idle();
  // As wait_idle, at most until `deadline`; true when idle came first.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;  // work queued or stopping
  std::condition_variable idle_;  // queue empty and nothing in flight
  std::deque<Notification> waiting_;  // guarded by mutex_
  size_t waiting_bytes_ = 0;          // guarded by mutex_
  size_t posting_bytes_ = 0;          // guarded by mutex_
  bool posting_ = false;              // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::thread worker_;                // last: starts once the rest exists
};

}  // namespace webhook
