// What a stop of the recording found and ended.
#pragma once

#include <cstdint>

namespace audio {

struct StopResult {
  // The recording it ended, or the last one that started before it (0 when
  // none ever did): the number to wait for its transcription with.
  uint64_t last = 0;
  // True when a recording was running and this stop ended it. False when
  // nothing ran, and when it only cut a start short (that start fails and
  // says so itself): then nothing new was recorded.
  bool ended = false;
};

}  // namespace audio
