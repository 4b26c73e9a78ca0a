// CloseHolds: work the page started that makes something outside the
// program (a CRM record), which the window's close waits for beyond its
// usual bound. Each piece of work bounds itself (its requests' time limits);
// the close only learns that it is still under way.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace platform {

class CloseHolds {
 public:
  using Clock = std::chrono::steady_clock;
  // After a hold ends the close waits this long more, for the page to take
  // in the work's answer and settle its close.
  static constexpr std::chrono::milliseconds kFollowOn{2000};

  // Held while the work runs; movable, released once.
  class Hold {
   public:
    explicit Hold(CloseHolds* owner) : owner_(owner) {}
    Hold(Hold&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    CloseHolds* owner_;
  };

  Hold hold();
  // True while a hold is taken or one ended less than kFollowOn before `now`.
  bool busy(Clock::time_point now = Clock::now()) const;

 private:
  void release();

  mutable std::mutex mutex_;
  int held_ = 0;                                   // guarded by mutex_
  std::optional<Clock::time_point> last_release_;  // guarded by mutex_
};

}  // namespace platform
