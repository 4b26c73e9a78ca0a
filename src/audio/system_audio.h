// The system-audio side of a recording on top of LoopbackSource: the
// loopback thread polls the source every 10 ms while the recording flag is
// set, emits "system-audio-level" on every 5th packet with data and sends
// "system" AudioChunks. Backends implement only LoopbackSource.
#pragma once

#include <functional>
#include <memory>

#include "audio/audio_chunk.h"
#include "audio/loopback_source.h"
#include "audio/recorder_cells.h"
#include "platform/app.h"
#include "platform/result.h"

namespace audio {

// What the recorder hears from the loopback thread; either may be empty.
struct LoopbackHooks {
  // Called once: success when capture runs, else the error that ended the
  // thread before it did.
  std::function<void(const Result<void>&)> started;
  // Called for every packet with data.
  std::function<void()> delivered;
};

// Runs one capture until `flag` is false. Success, or the first error.
Result<void> capture_system_audio_loopback(LoopbackSource& source, const ChunkSender& sender,
                                           FlagCell& flag, platform::App& app,
                                           const LoopbackHooks& hooks = {});

// The loopback thread's entry: opens the source with `open`, captures, and
// writes an error line to standard error on failure. Never throws.
void loopback_thread_body(const LoopbackFactory& open, ChunkSender sender,
                          std::shared_ptr<FlagCell> flag, platform::App& app,
                          LoopbackHooks hooks);

}  // namespace audio
