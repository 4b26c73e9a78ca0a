// The order in which asks (ask and text-ask) run: one at a time, in the order
// they arrived, with a bounded number waiting behind the one that runs. A
// plain mutex would let a later ask overtake; this is a ticket queue.
//
// Thread-safe: every connection thread enters and leaves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace bridge {

class AskLane {
 public:
  enum class Entry { kTurn, kFull, kGone, kStopped };

  // At most `max_waiting` asks wait behind the one that runs.
  explicit AskLane(size_t max_waiting) : max_waiting_(max_waiting) {}

  // Waits for this ask's turn. kTurn: it runs now and must call leave() when
  // done. kFull: too many wait already. kGone: `gone` (asked now and then,
  // and once more when the turn comes) said the caller left, and the place
  // was given up. kStopped: `stopping` was set (see wake_all()).
  Entry enter(const std::atomic<bool>& stopping, const std::function<bool()>& gone);
  // Ends the running ask's turn and gives it to the next.
  void leave();
  // Has every waiting ask look at `stopping` now.
  void wake_all();

 private:
  // Gives the turn on when it is this ticket's, or when it comes, so later
  // tickets are not stuck.
  void abandon(uint64_t ticket);
  void advance();

  const size_t max_waiting_;

  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;         // guarded by mutex_
  uint64_t serving_ = 0;             // guarded by mutex_
  std::vector<uint64_t> abandoned_;  // guarded by mutex_
};

}  // namespace bridge
