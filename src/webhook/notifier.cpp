/*
 * Posts webhook notifications one at a time, in the order queued, from a single worker thread, so
 * callers of enqueue don't wait for a post. mutex_ guards the queue, the byte counts and the
 * posting state, and run releases it while posting. wake_ signals new work or stopping; idle_
 * signals that nothing is queued or being posted.
 */
#include "webhook/notifier.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace webhook {
namespace {

// What a notification keeps allocated.
size_t held_bytes(const Notification& n) {
  return n.event.capacity() + n.url.capacity() + n.body.capacity();
}

void dropped_line(const std::string& event, const char* why) {
  std::fprintf(stderr, "⚠️ Zapier webhook failed for event %s: %s\n", event.c_str(), why);
  std::fflush(stderr);
}

constexpr const char* kTooManyBytes = "notifications waiting would hold more than 64 MiB";
static_assert(Notifier::kMaxHeldBytes == 64u * 1024 * 1024, "the line names the bound");

}  // namespace

Notifier::Notifier() : worker_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // What still waits is discarded unposted, but join() lets a post in progress finish.
    waiting_.clear();
    waiting_bytes_ = 0;
  }
  wake_.notify_all();
  worker_.join();
}

void Notifier::enqueue(Notification notification) {
  // A payload dumped into a growing string can hold twice its size.
  notification.body.shrink_to_fit();
  const size_t bytes = held_bytes(notification);
  std::vector<Notification> dropped;  // freed, and reported, outside the lock
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) {
      refused = "too many notifications waiting";
    } else if (posting_bytes_ + bytes > kMaxHeldBytes) {
      // The post in progress can't be evicted, so what doesn't fit beside it is refused before the
      // queue is touched.
      refused = kTooManyBytes;
    } else {
      // Oldest first: with 10 MiB posting, 50 waiting and 20 new, entries leave until at most 34
      // wait. The check above ends the loop by the time the queue is empty.
      while (posting_bytes_ + waiting_bytes_ + bytes > kMaxHeldBytes) {
        waiting_bytes_ -= held_bytes(waiting_.front());
        dropped.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      waiting_bytes_ += bytes;
      waiting_.push_back(std::move(notification));
      wake_.notify_one();
    }
  }
  for (const Notification& old : dropped) dropped_line(old.event, kTooManyBytes);
  // A refused notification was never moved from, so its event is still readable.
  if (refused != nullptr) dropped_line(notification.event, refused);
}

void Notifier::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !posting_; });
}

bool Notifier::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // False when the deadline passes with work still queued or posting.
  return idle_.wait_until(lock, deadline, [this] { return waiting_.empty() && !posting_; });
}

void Notifier::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    Notification next = std::move(waiting_.front());
    waiting_.pop_front();
    posting_bytes_ = held_bytes(next);
    // Moved between counts under one lock, so enqueue sees an unchanged sum.
    waiting_bytes_ -= posting_bytes_;
    posting_ = true;
    lock.unlock();
    post_notification(std::move(next));
    lock.lock();
    posting_ = false;
    posting_bytes_ = 0;
    if (waiting_.empty()) idle_.notify_all();
  }
  posting_ = false;
  idle_.notify_all();
}

}  // namespace webhook
