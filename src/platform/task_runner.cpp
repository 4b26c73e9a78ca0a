/*
 * Counts running tasks under a mutex, since their detached threads can't be joined.
 */
#include "platform/task_runner.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace platform {

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the thread exists, so a wait_idle right after spawn can't miss the task.
    ++running_;
  }
  std::thread([this, task = std::move(task)]() {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock, so a waiter can't return and destroy the runner mid-call.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void TaskRunner::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace platform
