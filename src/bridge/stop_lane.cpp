#include "bridge/stop_lane.h"

#include <utility>

namespace bridge {

void StopLane::request(platform::TaskRunner& tasks, Stop stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    idle_changed_.notify_all();
    throw;
  }
}

void StopLane::run_stops(platform::TaskRunner& tasks) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (waiting_) {
    Stop stop = std::exchange(waiting_, nullptr);
    lock.unlock();
    Handover handover = stop();
    lock.lock();
    if (!handover) continue;
    handovers_.push_back(std::move(handover));
    if (handing_over_) continue;
    handing_over_ = true;
    lock.unlock();
    try {
      tasks.spawn([this] { run_handovers(); });
    } catch (...) {
      // No thread to hand over on: this one does it.
      run_handovers();
    }
    lock.lock();
  }
  stopping_ = false;
  if (idle()) idle_changed_.notify_all();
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
  if (idle()) idle_changed_.notify_all();
}

bool StopLane::idle() const { return !waiting_ && !stopping_ && handovers_.empty() && !handing_over_; }

bool StopLane::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_changed_.wait_until(lock, deadline, [this] { return idle(); });
}

}  // namespace bridge
