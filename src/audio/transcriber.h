// Transcriber: turns one block of 16 kHz mono audio into text. The
// transcription thread creates one per recording (loading the speech model)
// and uses it from that thread only; whisper_transcriber.h has the real one.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace audio {

using platform::Result;

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The block's text as gathered from its segments (untrimmed), or an error
  // when the run fails. `tag` ("MIC" or "SYSTEM") is only used in diagnostics.
  virtual Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) = 0;
};

// Loads the model on the transcription thread; the error text is what the
// start of the recording reports.
using TranscriberFactory = std::function<Result<std::unique_ptr<Transcriber>>()>;

}  // namespace audio
