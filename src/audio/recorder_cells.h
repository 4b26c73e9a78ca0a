// The recorder's cells that its threads share: each is one value behind its
// own mutex, held by shared_ptr so the threads outlive nothing they use.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace audio {

// The recording flag; the loopback thread polls it.
struct FlagCell {
  std::mutex mutex;
  bool value = false;  // guarded by mutex
};

// The transcript text; the transcription thread appends to it.
struct TranscriptCell {
  std::mutex mutex;
  std::string text;  // guarded by mutex
  // The last clear (steady clock); audio captured before it is never
  // appended after it. Guarded by mutex.
  std::chrono::steady_clock::time_point cleared{};
};

}  // namespace audio
