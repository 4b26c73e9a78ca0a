#include "audio/silence_watch.h"

#include <condition_variable>
#include <vector>

namespace audio {
namespace {

constexpr std::chrono::milliseconds kTick{50};
constexpr double kSilenceDb = -60.0;

const char* level_event(CaptureSide side) {
  return side == CaptureSide::kMicrophone ? "mic-audio-level" : "system-audio-level";
}

}  // namespace

SilenceWatch::SilenceWatch(platform::App& app, const platform::Clock& clock)
    : app_(app), clock_(clock) {
  const auto now = clock_.now();
  for (Side& s : sides_) s.last = now;
}

void SilenceWatch::delivered(CaptureSide side) {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  Side& s = sides_[static_cast<size_t>(side)];
  s.last = now;
  s.reported = false;
}

void SilenceWatch::check() {
  std::vector<CaptureSide> quiet;
  {
    const auto now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (CaptureSide side : {CaptureSide::kMicrophone, CaptureSide::kSystem}) {
      Side& s = sides_[static_cast<size_t>(side)];
      // A clock set back starts the spell again rather than stretching it.
      if (now < s.last) s.last = now;
      if (!s.reported && now - s.last >= kQuietSpell) {
        s.reported = true;
        quiet.push_back(side);
      }
    }
  }
  // Emitted outside the lock: a side's delivery never waits for the sink.
  for (CaptureSide side : quiet) app_.emit(level_event(side), kSilenceDb);
}

void SilenceWatch::run(std::stop_token stop) {
  // Only a stop request wakes it early.
  std::mutex tick_mutex;
  std::condition_variable_any tick;
  std::unique_lock<std::mutex> lock(tick_mutex);
  for (;;) {
    tick.wait_for(lock, stop, kTick, [] { return false; });
    if (stop.stop_requested()) return;
    check();
  }
}

}  // namespace audio
