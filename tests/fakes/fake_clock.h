// A Clock that always tells the time it was given.
#pragma once

#include <chrono>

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
