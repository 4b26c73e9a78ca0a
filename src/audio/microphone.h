// The microphone side of a recording on top of AudioInput: choosing the
// device, building and starting its stream, and the data callback that turns
// each buffer into a "mic-audio-level" event (at its cadence) and a
// "microphone" AudioChunk. Backends implement only AudioInput.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_chunk.h"
#include "audio/audio_input.h"
#include "platform/app.h"
#include "platform/result.h"

namespace audio {

using InputStreams = std::vector<std::unique_ptr<InputStream>>;

// What open_microphone opened: zero or one started stream and, with none,
// why ("No microphone found", or the backend's error).
struct OpenedMicrophone {
  InputStreams streams;
  std::string missing;
};

// Opens the saved device `selected` (exact name match) or the default one and
// starts its stream, which keeps its own copy of `sender` and emits through
// `app` (which must outlive the stream); `on_delivery`, when set, runs on the
// stream thread for every buffer with samples. Gives zero streams when there
// is no usable device; an error only when the device list cannot be read
// (with a saved name) or the stream cannot be started. Prints the selection
// lines.
Result<OpenedMicrophone> open_microphone(platform::App& app, AudioInput& input,
                                         const std::optional<std::string>& selected,
                                         const ChunkSender& sender,
                                         std::function<void()> on_delivery = {});

// The readable device names in the backend's order, duplicates kept; an
// empty list (and a line on standard error) when the list cannot be read.
std::vector<std::string> input_device_names(AudioInput& input);

}  // namespace audio
