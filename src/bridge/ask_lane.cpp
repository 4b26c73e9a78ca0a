/*
 * Hands out increasing tickets and serves them in order: serving_ moves on when the running ask
 * leaves or gives up its turn, passing over tickets abandoned earlier.
 */
#include "bridge/ask_lane.h"

namespace bridge {
namespace {

// How often a waiting ask looks whether its caller is still there.
constexpr std::chrono::milliseconds kCallerCheck{100};

}  // namespace

AskLane::Entry AskLane::enter(const std::atomic<bool>& stopping,
                              const std::function<bool()>& gone) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Live tickets: the one that runs and those waiting.
  if (next_ticket_ - serving_ - abandoned_.size() > max_waiting_) return Entry::kFull;
  const uint64_t ticket = next_ticket_++;
  for (;;) {
    turn_.wait_for(lock, kCallerCheck, [&] { return serving_ == ticket || stopping; });
    if (stopping) {
      abandon(ticket);
      return Entry::kStopped;
    }
    // gone() runs unlocked so a slow check holds up no other caller; the turn may come meanwhile,
    // so serving_ is read again afterwards.
    lock.unlock();
    const bool left = gone();
    lock.lock();
    if (left) {
      abandon(ticket);
      return Entry::kGone;
    }
    if (serving_ == ticket) return Entry::kTurn;
  }
}

void AskLane::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  advance();
}

void AskLane::wake_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  turn_.notify_all();
}

void AskLane::abandon(uint64_t ticket) {
  if (serving_ == ticket) {
    advance();
  } else {
    abandoned_.push_back(ticket);
  }
}

void AskLane::advance() {
  // With ticket 3 running and 4 abandoned, serving_ goes to 4, finds it in the list and stops at
  // 5.
  ++serving_;
  while (std::erase(abandoned_, serving_) > 0) ++serving_;
  turn_.notify_all();
}

}  // namespace bridge
