// What a stop of the recording found and ended.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/recorder_cells.h"

namespace audio {

// Numbers a caller that orders its starts and stops (the bridge) gives its
// starts, in the order they came, from 1; 0 for a start outside that order.
using StartTicket = uint64_t;

// Why a start that a stop overtook failed.
inline constexpr const char* kStoppedBeforeStart = "Recording stopped before it started";

// What a caller that orders its starts and stops took when a Stop was asked.
struct StopAsked {
  // The last start ticket given before it; 0 for none.
  StartTicket through = 0;
  // The transcript as it stood then (take_stop_transcript); null: taken
  // when the stop runs.
  std::shared_ptr<StopTranscript> transcript;
};

struct StopResult {
  // The recording it ended, or the last one that started before it (0 when
  // none ever did): the number to wait for its transcription with.
  RecordingId last = 0;
  // True when a recording was running and this stop ended it. False when
  // nothing ran, and when it only cut a start short (that start fails and
  // says so itself): then nothing new was recorded.
  bool ended = false;
  // When it ended one: the text the Stop hands on, fed with that
  // recording's late blocks while it is held.
  std::shared_ptr<StopTranscript> transcript;
};

}  // namespace audio
