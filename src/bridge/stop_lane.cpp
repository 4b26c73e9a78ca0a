/*
 * Keeps Stops and the handovers they return on two tasks that end when their work runs out:
 * request() fills the single waiting slot, run_stops() empties it and queues what the body
 * returns, and run_handovers() drains that queue. Counters under mutex_ tell a Start when it may
 * go on. Bodies and handovers run with mutex_ released, so new requests are taken meanwhile.
 */
#include "bridge/stop_lane.h"

#include <utility>

namespace bridge {

void StopLane::request(platform::TaskRunner& tasks, Stop stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_asked_;
    // Set even when this Stop is folded: with Start 1, Stop, Start 2, Stop before the first body
    // runs, the single body gets through = 2.
    waiting_through_ = starts_;
    if (waiting_) return;
    waiting_ = std::move(stop);
    if (stopping_) return;
    stopping_ = true;
  }
  try {
    tasks.spawn([this, &tasks] { run_stops(tasks); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    waiting_ = nullptr;
    // Nothing runs them: a Start behind them must not wait forever.
    stops_run_ = stops_asked_;
    changed_.notify_all();
    throw;
  }
}

StopLane::StartPlace StopLane::start_arrived() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartPlace{++starts_, stops_asked_};
}

void StopLane::wait_stops_before(const StartPlace& place) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stops_run_ >= place.stops_before; });
}

void StopLane::announce(const std::function<void()>& emit) {
  std::lock_guard<std::mutex> lock(announce_mutex_);
  emit();
}

void StopLane::run_stops(platform::TaskRunner& tasks) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (waiting_) {
    Stop stop = std::exchange(waiting_, nullptr);
    const uint64_t through = waiting_through_;
    // Read before the body runs, so a Stop asked during it does not count as run; it gets the
    // loop's next pass.
    const uint64_t covers = stops_asked_;
    lock.unlock();
    Handover handover = stop(through);
    lock.lock();
    stops_run_ = covers;
    changed_.notify_all();
    if (!handover) continue;
    handovers_.push_back(std::move(handover));
    if (handing_over_) continue;
    handing_over_ = true;
    // run_handovers() locks mutex_ itself, on this very thread when spawn throws.
    lock.unlock();
    try {
      tasks.spawn([this] { run_handovers(); });
    } catch (...) {
      // No thread to hand over on: this one does it.
      run_handovers();
    }
    lock.lock();
  }
  // Cleared under the same hold that saw the slot empty, so a later request() spawns a new task
  // instead of counting on this one.
  stopping_ = false;
  if (idle()) changed_.notify_all();
}

void StopLane::run_handovers() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!handovers_.empty()) {
    Handover handover = std::move(handovers_.front());
    handovers_.pop_front();
    lock.unlock();
    handover();
    lock.lock();
  }
  handing_over_ = false;
  if (idle()) changed_.notify_all();
}

bool StopLane::idle() const { return !waiting_ && !stopping_ && handovers_.empty() && !handing_over_; }

bool StopLane::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return idle(); });
}

}  // namespace bridge
