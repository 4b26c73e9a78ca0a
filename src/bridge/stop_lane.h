// StopLane: where the bridge's Stops wait. Stop bodies run one after another
// on one task of the App's runner, and the handovers they start (each waits
// for the transcription, within its own bound) one after another on a second,
// so a burst of Stops takes two threads, not one each, and a Stop never waits
// behind an earlier recording's handover. Every App has one, made on first
// use (App::state); it holds only what it queued, never the App.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/task_runner.h"

namespace bridge {

class StopLane {
 public:
  // What runs once a stop has ended a recording.
  using Handover = std::function<void()>;
  // A stop body: ends capture and returns the handover to run after it, or
  // an empty one when it ended nothing.
  using Stop = std::function<Handover()>;

  StopLane() = default;
  StopLane(const StopLane&) = delete;
  StopLane& operator=(const StopLane&) = delete;

  // Queues `stop` to run on `tasks` and returns at once. A Stop that arrives
  // while an earlier one still waits to run is folded into it: that one stops
  // whatever records when it runs. `tasks` must outlive the work queued.
  void request(platform::TaskRunner& tasks, Stop stop);

  // Waits until no Stop waits or runs and no handover is queued or running,
  // at most until `deadline`; true when that came first.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run_stops(platform::TaskRunner& tasks);
  void run_handovers();
  bool idle() const;  // mutex_ held

  std::mutex mutex_;
  std::condition_variable idle_changed_;
  Stop waiting_;                   // guarded by mutex_; empty when none waits
  bool stopping_ = false;          // guarded by mutex_: the stop task runs
  std::deque<Handover> handovers_;  // guarded by mutex_
  bool handing_over_ = false;      // guarded by mutex_: the handover task runs
};

}  // namespace bridge
