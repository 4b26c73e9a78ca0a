// Runs bounded pieces of background work once writes have been quiet for a
// while, on a thread of its own: work that would slow the writes down if
// done with them, and that readers must never wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace rag {

class IdleWork {
 public:
  // `piece` does one bounded piece and answers whether work is left; it is
  // called on the thread, never while a Hold is alive.
  IdleWork(std::chrono::milliseconds quiet, std::function<bool()> piece);
  // Stops after the piece under way, if any.
  ~IdleWork();
  IdleWork(const IdleWork&) = delete;
  IdleWork& operator=(const IdleWork&) = delete;

  // While one is alive the work waits; when the last goes, the work is due
  // after the quiet period, or for a read, which changed nothing, goes on
  // as it was.
  class Hold {
   public:
    enum class For { kWrite, kRead };
    explicit Hold(IdleWork& work, For purpose = For::kWrite);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    IdleWork& work_;
    const For purpose_;
  };

  // The work is due after the quiet period.
  void touch();
  // Starts the due work without waiting for quiet and returns once no piece
  // is left (tests and benchmarks).
  void finish_now();

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<bool()> piece_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool due_ = false;
  bool hurry_ = false;
  bool stopping_ = false;
  int holds_ = 0;
  uint64_t touches_ = 0;
  std::chrono::steady_clock::time_point last_touch_{};

  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace rag
