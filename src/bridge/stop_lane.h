// StopLane: where the bridge's Stops wait, and where its Starts take their
// place behind them. Stop bodies run one after another on one task of the
// App's runner, and the handovers they start (each waits for the
// transcription, within its own bound) one after another on a second, so a
// burst of Stops takes two threads, not one each, and a Stop never waits
// behind an earlier recording's handover. A Start runs once every Stop asked
// before it has run its body, and each Stop names the last Start that came
// before it, so a Stop ends only what was asked to record before it. Every
// App has one, made on first use (App::state); it holds only what it queued,
// never the App.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // an empty one when it ended nothing. `through` is the ticket of the last
  // Start that arrived before the Stop (0 for none).
  using Stop = std::function<Handover(uint64_t through)>;

  // A Start's place: its ticket (from 1, in arrival order), and how many
  // Stops had been asked before it.
  struct StartPlace {
    uint64_t ticket = 0;
    uint64_t stops_before = 0;
  };

  StopLane() = default;
  StopLane(const StopLane&) = delete;
  StopLane& operator=(const StopLane&) = delete;

  // Queues `stop` to run on `tasks` and returns at once. A Stop that arrives
  // while an earlier one still waits to run is folded into it: that one
  // stops whatever records when it runs, naming the later Stop's `through`.
  // `tasks` must outlive the work queued.
  void request(platform::TaskRunner& tasks, Stop stop);

  // Gives a Start that has just arrived its place.
  StartPlace start_arrived();
  // Waits until the Stops before `place` have run their bodies.
  void wait_stops_before(const StartPlace& place);

  // Runs `emit` alone among the recording events that the Starts and the
  // handovers send, so a look at whether a recording runs and the event it
  // decides cannot be overtaken by a Start's "recording-started".
  void announce(const std::function<void()>& emit);

  // Waits until no Stop waits or runs and no handover is queued or running,
  // at most until `deadline`; true when that came first.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run_stops(platform::TaskRunner& tasks);
  void run_handovers();
  bool idle() const;  // mutex_ held

  std::mutex mutex_;
  std::condition_variable changed_;
  Stop waiting_;                   // guarded by mutex_; empty when none waits
  uint64_t waiting_through_ = 0;   // guarded by mutex_: the waiting Stop's
  bool stopping_ = false;          // guarded by mutex_: the stop task runs
  std::deque<Handover> handovers_;  // guarded by mutex_
  bool handing_over_ = false;      // guarded by mutex_: the handover task runs
  uint64_t starts_ = 0;            // guarded by mutex_: Starts that arrived
  uint64_t stops_asked_ = 0;       // guarded by mutex_
  uint64_t stops_run_ = 0;         // guarded by mutex_: of those, bodies run

  std::mutex announce_mutex_;  // never held with mutex_
};

}  // namespace bridge
