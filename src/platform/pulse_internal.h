// Internal to the PulseAudio layer: the context's main loop, its lock and
// the deadline-bounded wait that every server round trip goes through.
// Included only by pulse_*.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/pulse_context.h"

namespace platform {

struct PulseContext::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::chrono::milliseconds deadline{2000};

  ~Impl();

  // libpulse's text for the context's last error.
  std::string last_error() const;
  bool ready() const;

  // With the loop locked: waits until `done` holds, the context fails, or the
  // deadline passes. Returns false on the deadline.
  bool wait_until(const std::function<bool()>& done);

  // With the loop locked: waits for `op` (may be null) to finish; cancels it
  // at the deadline. The error says which `step` failed and why.
  Result<void> finish(pa_operation* op, const char* step);
};

// Holds the main-loop lock for a scope. Inside a main-loop callback the lock
// is already held and is not taken again.
class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop)
      : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

inline PulseSampleSpec to_spec(const pa_sample_spec& s) {
  return PulseSampleSpec{s.rate, s.channels};
}

}  // namespace platform
