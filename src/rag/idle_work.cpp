/*
 * Runs the callback on one thread, piece by piece, until it reports nothing left. A piece starts
 * only when work is due, no Hold is counted and the quiet period has passed or finish_now() waived
 * it. State changes happen under mutex_, and changed_ wakes both the thread and finish_now().
 */
#include "rag/idle_work.h"

#include <utility>

namespace rag {

IdleWork::IdleWork(std::chrono::milliseconds quiet, std::function<bool()> piece)
    : quiet_(quiet), piece_(std::move(piece)), thread_([this] { run(); }) {}

IdleWork::~IdleWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

IdleWork::Hold::Hold(IdleWork& work, For purpose) : work_(work), purpose_(purpose) {
  std::lock_guard<std::mutex> lock(work_.mutex_);
  ++work_.holds_;
}

IdleWork::Hold::~Hold() {
  {
    std::lock_guard<std::mutex> lock(work_.mutex_);
    --work_.holds_;
  }
  // The lock is released by now because touch() takes mutex_ itself.
  if (purpose_ == For::kWrite) {
    work_.touch();
  } else {
    work_.changed_.notify_all();
  }
}

void IdleWork::touch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = true;
    ++touches_;
    last_touch_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void IdleWork::finish_now() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!due_) return;
  hurry_ = true;
  changed_.notify_all();
  // A caller keeping a Hold of its own would block here, as run() starts no piece meanwhile.
  changed_.wait(lock, [&] { return !due_ || stopping_; });
}

void IdleWork::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!due_ || holds_ > 0) {
      changed_.wait(lock);
      continue;
    }
    // Recomputed each round: with 200 ms of quiet, touches at 0 and 150 ms put the start at 350
    // ms.
    const auto at = last_touch_ + quiet_;
    if (!hurry_ && std::chrono::steady_clock::now() < at) {
      changed_.wait_until(lock, at);
      continue;
    }
    const uint64_t touches = touches_;
    lock.unlock();
    const bool more = piece_();
    lock.lock();
    // A touch during the piece may have brought new work: the next round
    // looks again.
    if (!more && touches == touches_) {
      due_ = false;
      hurry_ = false;
      changed_.notify_all();
    }
  }
  changed_.notify_all();
}

}  // namespace rag
