// SilenceWatch: while recording, a capture side that has delivered nothing
// for kQuietSpell gets one level event of silence (-60), so its meter falls
// when the sound stops. The loopback sends no packets while nothing plays,
// and a stalled microphone sends no buffers: without this, a meter stays at
// its last level.
//
// Thread-safe: the capture sides call delivered() from their own threads,
// the watch thread (run) calls check().
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "platform/app.h"
#include "platform/clock.h"

namespace audio {

inline constexpr std::chrono::milliseconds kQuietSpell{300};

enum class CaptureSide { kMicrophone, kSystem };

class SilenceWatch {
 public:
  // `app` and `clock` are borrowed and must outlive the watch. Both sides
  // count as having delivered at construction.
  SilenceWatch(platform::App& app, const platform::Clock& clock);

  // The side delivered audio: its quiet spell, if any, is over.
  void delivered(CaptureSide side);
  // Emits silence for each side quiet for kQuietSpell and not yet reported
  // in this spell.
  void check();
  // Calls check() every 50 ms until `stop` is requested.
  void run(std::stop_token stop);

 private:
  struct Side {
    std::chrono::system_clock::time_point last;
    bool reported = false;
  };

  platform::App& app_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::array<Side, 2> sides_;  // guarded by mutex_; indexed by CaptureSide
};

}  // namespace audio
