// CaptureBackends: the two capture sides a recorder records from. Start-up
// registers the real ones as managed state of the App
// (app.manage(std::make_unique<audio::CaptureBackends>(...))); the first
// start of a recording copies them into the recorder. Tests build their own.
#pragma once

#include <memory>

#include "audio/audio_input.h"
#include "audio/loopback_source.h"

namespace audio {

struct CaptureBackends {
  // The microphone side; null means no input devices at all.
  std::shared_ptr<AudioInput> input;
  // Opens the system-audio side on the loopback thread; empty means the
  // loopback thread fails at once with an error line.
  LoopbackFactory open_loopback;
};

}  // namespace audio
