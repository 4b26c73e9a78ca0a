// The recorder's cells that its threads share: each is one value behind its
// own mutex, held by shared_ptr so the threads outlive nothing they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audio {

// Numbers the recordings a recorder's transcription worker was given, from 1;
// 0 stands for none.
using RecordingId = uint64_t;

// The recording flag; the loopback thread polls it.
struct FlagCell {
  std::mutex mutex;
  bool value = false;  // guarded by mutex
};

struct TranscriptCell;

// What a Stop hands on: the transcript as it stood when the Stop was asked,
// with the text transcribed afterwards from the recording it ended and the
// ones before it. A clear or a later recording leaves it alone, so what
// comes after the Stop never changes what the Stop sends.
struct StopTranscript {
  explicit StopTranscript(std::weak_ptr<TranscriptCell> owner) : cell(std::move(owner)) {}
  StopTranscript(const StopTranscript&) = delete;
  StopTranscript& operator=(const StopTranscript&) = delete;
  // Takes its entry out of the cell's list under the cell's lock, so an
  // append that holds the lock never meets it half gone. Must not run while
  // that lock is held.
  ~StopTranscript();

  // The cell whose list names it. Constant after it is made.
  const std::weak_ptr<TranscriptCell> cell;
  // The last clear before the Stop: audio captured before it stays out.
  // Constant after it is made.
  std::chrono::steady_clock::time_point cleared{};
  // The last recording whose blocks it takes: every one until the Stop has
  // ended its recording. Guarded by TranscriptCell::mutex.
  RecordingId through = UINT64_MAX;

  std::mutex mutex;  // taken after TranscriptCell::mutex
  std::string text;  // guarded by mutex
};

// The transcript text; the transcription thread appends to it.
struct TranscriptCell {
  std::mutex mutex;
  std::string text;  // guarded by mutex
  // The last clear (steady clock); audio captured before it is never
  // appended after it. Guarded by mutex.
  std::chrono::steady_clock::time_point cleared{};
  // The Stops still handing over; each is fed until its last holder lets it
  // go, and its destructor takes it out. Guarded by mutex.
  std::vector<StopTranscript*> stops;
};

}  // namespace audio
