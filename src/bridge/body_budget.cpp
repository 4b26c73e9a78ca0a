/*
 * Counts held bytes against one shared capacity; a lease remembers its share, takes only the
 * growth and returns that share once.
 */
#include "bridge/body_budget.h"

namespace bridge {

bool BodyBudget::take(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Subtracting avoids the wraparound that held_ + bytes could hit.
  if (bytes > capacity_ - held_) return false;
  held_ += bytes;
  return true;
}

void BodyBudget::give(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ -= bytes;
}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    // The emptied source then returns nothing when destroyed.
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyLease::grow_to(size_t bytes) {
  if (bytes <= bytes_) return true;
  if (budget_ == nullptr || !budget_->take(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BodyLease::release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

}  // namespace bridge
