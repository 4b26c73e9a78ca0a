// Clocks for tests: one that always tells the time it was given, one that a
// test moves on by hand.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace fakes {

class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

}  // namespace fakes

namespace fakes {

// A Clock that stands still until a test moves it on; thread-safe.
class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point t = {}) : t_(t) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return t_;
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    t_ += d;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point t_;  // guarded by mutex_
};

}  // namespace fakes
