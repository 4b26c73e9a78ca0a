/*
 * Counts the holds under way and notes when one last ended, both under one mutex.
 */
#include "platform/close_holds.h"

namespace platform {

CloseHolds::Hold CloseHolds::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++held_;
  return Hold(this);
}

void CloseHolds::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  --held_;
  last_release_ = Clock::now();
}

bool CloseHolds::busy(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before any release only the count matters; afterwards 1999 ms is still busy and 2000 ms is
  // not.
  return held_ > 0 || (last_release_ && now - *last_release_ < kFollowOn);
}

}  // namespace platform
