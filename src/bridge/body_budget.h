// One budget for the bytes of request bodies held at once across every
// bridge connection, and the leases that hold shares of it.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

namespace bridge {

// Bytes of request bodies held at once. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false (nothing taken) when they do not fit.
  bool take(size_t bytes);
  void give(size_t bytes);

 private:
  const size_t capacity_;
  std::mutex mutex_;
  size_t held_ = 0;  // guarded by mutex_
};

// A share of a BodyBudget, given back when the lease goes. Move-only; one
// thread at a time.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(BodyBudget& budget) : budget_(&budget) {}
  BodyLease(BodyLease&& other) noexcept { *this = std::move(other); }
  BodyLease& operator=(BodyLease&& other) noexcept;
  ~BodyLease() { release(); }

  // Holds `bytes` in all; false (the share unchanged) when the budget is out.
  bool grow_to(size_t bytes);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace bridge
