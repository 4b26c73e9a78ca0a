// TaskRunner: runs each task on a thread of its own. Tasks block on network
// waits of up to several minutes, so a fixed pool could starve.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

class TaskRunner {
 public:
  // Starts `task` on a new detached thread. Exceptions thrown by the task are
  // caught and written to standard error; they never end the process.
  void spawn(std::function<void()> task);

  // Waits until no task started by this runner is running (tests only).
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};

}  // namespace platform
