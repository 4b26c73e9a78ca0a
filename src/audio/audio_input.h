// AudioInput: the microphone side of a recording, as an audio input library
// offers it: input devices with names, the default device and its default
// configuration, and input streams that deliver interleaved 32-bit float
// samples to a data callback. src/platform implements it (PulseAudio sources
// that are not monitors); tests pass a fake. No sound-server header here.
//
// Threads: every AudioInput method may be called from any thread, also
// concurrently (the device list is read on the UI thread while a start runs
// on a task thread). Streams are built, started and closed by one thread at
// a time; their callbacks run on the backend's own stream thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace audio {

using platform::Result;

// One input device. `id` is the backend's own key for it; `name` is what the
// user sees and saves, or the error of a name lookup that failed.
struct InputDevice {
  std::string id;
  Result<std::string> name;
};

// A device's default input configuration. The stream always delivers 32-bit
// floats, whatever format the device itself uses.
struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// One buffer of interleaved samples (frames x channels). The span is valid
// only during the call.
using InputDataCallback = std::function<void(std::span<const float> samples)>;
// A stream error while running; the stream stays open.
using InputErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it closes it: when the destructor has
// returned, no callback is running or will run, and both callbacks (with
// everything they captured) have been destroyed. Not thread-safe.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivery to the data callback. The error is the backend's text.
  virtual Result<void> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // Every device that offers input, in the backend's order; an error when
  // the list cannot be read.
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  // The default input device, or nullopt when there is none.
  virtual std::optional<InputDevice> default_input_device() = 0;
  // The device's default configuration, or the backend's error.
  virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
  // Builds a stream on `device` with `config`, stopped. The callbacks are
  // owned by the stream from here on (also when the build fails, they are
  // destroyed before this returns). Default buffer size, no timeout.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                  const InputConfig& config,
                                                                  InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;
};

}  // namespace audio
