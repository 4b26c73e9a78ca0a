#include "webhook/notifier.h"

#include <cstdio>
#include <utility>

namespace webhook {

Notifier::Notifier() : worker_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void Notifier::enqueue(Notification notification) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back(std::move(notification));
      wake_.notify_one();
      return;
    }
  }
  std::fprintf(stderr, "⚠️ Zapier webhook failed for event %s: too many notifications waiting\n",
               notification.event.c_str());
  std::fflush(stderr);
}

void Notifier::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !posting_; });
}

void Notifier::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    Notification next = std::move(waiting_.front());
    waiting_.pop_front();
    posting_ = true;
    lock.unlock();
    post_notification(next);
    lock.lock();
    posting_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
  posting_ = false;
  idle_.notify_all();
}

}  // namespace webhook
