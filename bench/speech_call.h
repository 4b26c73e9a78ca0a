// A call fed in real time through the recorder (a microphone and a
// loopback source that deliver 10 ms every 10 ms): the real-time factor and
// the lag of every block, beside the bare whisper_full's time for the same
// blocks, run after the call.
#pragma once

#include <whisper.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace speechbench {

// Who talks when in a call: [start, end) of each side's speech.
struct Talk {
  const char* name;
  std::vector<std::pair<double, double>> mic, system;

  bool mic_talks(double t) const { return in(mic, t); }
  bool system_talks(double t) const { return in(system, t); }
  static bool in(const std::vector<std::pair<double, double>>& turns, double t);
  // Both sides the whole call.
  static Talk both(double seconds);
  // Turns of 4-12 s with 1 s pauses, the microphone first.
  static Talk turns(double seconds);
};

struct CallSettings {
  std::filesystem::path model;
  int threads = 2;
  double seconds = 60;
  // The bare call runs at the worker's priority (off: at the caller's).
  bool worker_priority = true;
};

// Records `talk` through a recorder whose transcriber loads `settings.model`,
// then runs `bare` (a context with its own state) on the same blocks, and
// prints both. Call it on a thread pinned to the CPUs to measure; the
// capture side runs at that thread's priority, the worker 10 below it.
void run_call(const CallSettings& settings, whisper_context* bare, const Talk& talk);

}  // namespace speechbench
