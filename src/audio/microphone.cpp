/*
 * Opens one microphone stream and turns each buffer it delivers into a chunk for the transcription
 * thread. open_microphone picks the device, then builds and starts a stream whose callback owns a
 * MicCallbackState; from then on the backend's thread mixes each buffer to mono, emits a level now
 * and then, resamples and sends. Destroying the stream releases that state, and with it the
 * sender.
 */
#include "audio/microphone.h"

#include <algorithm>
#include <cstdio>

#include "audio/signal.h"
#include "audio/text.h"

namespace audio {
namespace {

// The data callback's own state: one per stream, touched only by the
// backend's stream thread, released with the stream.
struct MicCallbackState {
  platform::App& app;
  ChunkSender sender;
  std::string label;
  uint32_t channels;
  uint32_t callbacks;
  uint32_t sample_rate;
  std::function<void()> on_delivery;
};

void mic_data_callback(MicCallbackState& s, std::span<const float> samples) {
  if (s.on_delivery && !samples.empty()) s.on_delivery();
  std::vector<float> mono = mix_to_mono(samples, s.channels);
  ++s.callbacks;
  // Limits level events by callback count: 48,000 / 10,240 gives one event every 4 callbacks,
  // 16,000 one at each callback, and 8,000 would give 0, which max raises to 1.
  if (s.callbacks >= std::max<uint32_t>(1, s.sample_rate / 10240)) {
    s.app.emit("mic-audio-level", audio_level_db(mono));
    s.callbacks = 0;
  }
  // A closed channel drops the chunk: the recording goes on without text.
  (void)s.sender.send(AudioChunk{resample_linear(mono, s.sample_rate, kTranscriptionRate), s.label});
}

void mic_stream_error_callback(const std::string& error) {
  std::fprintf(stderr, "Stream error: %s\n", error.c_str());
  std::fflush(stderr);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string name_debug_form(const Result<std::string>& name) {
  if (name.ok()) return "Ok(" + debug_quoted(*name) + ")";
  return "Err(" + name.error() + ")";
}

}  // namespace

// Ends in three ways: a started stream; no stream and the reason in `missing`, for no device, no
// configuration or a failed build; or an error, for an unreadable device list or a stream that
// does not start. start_capture gives up on an error at once but accepts `missing` when system
// audio works.
Result<OpenedMicrophone> open_microphone(platform::App& app, AudioInput& input,
                                         const std::optional<std::string>& selected,
                                         const ChunkSender& sender,
                                         std::function<void()> on_delivery) {
  std::optional<InputDevice> device;
  if (selected) {
    say("Looking for selected microphone: " + *selected);
    TRY_ASSIGN(std::vector<InputDevice> devices, input.input_devices());
    for (auto& d : devices) {
      // The first match wins when two devices share a name; those whose name lookup failed are
      // skipped.
      if (d.name.ok() && *d.name == *selected) {
        device = std::move(d);
        break;
      }
    }
    if (!device) {
      say("Selected microphone not found, falling back to default");
      device = input.default_input_device();
    }
  } else {
    device = input.default_input_device();
  }
  OpenedMicrophone opened;
  if (!device) {
    say("No microphone found");
    opened.missing = "No microphone found";
    return opened;
  }
  say("Using microphone device: " + name_debug_form(device->name));

  auto config = input.default_input_config(*device);
  if (!config.ok()) {
    opened.missing = config.error();
    return opened;
  }

  // Shared because std::function needs a copyable callable; copies of the callback then work on
  // the same counter and sender.
  auto state = std::make_shared<MicCallbackState>(
      MicCallbackState{app, sender, kMicrophoneLabel, config->channels, 0, config->sample_rate,
                       std::move(on_delivery)});
  auto stream = input.build_input_stream(
      *device, *config,
      [state](std::span<const float> samples) {
        try {
          mic_data_callback(*state, samples);
        } catch (...) {
          // Nothing may unwind into the backend's thread.
        }
      },
      [](const std::string& error) { mic_stream_error_callback(error); });
  if (!stream.ok()) {
    opened.missing = stream.error();
    return opened;
  }
  auto started = (*stream)->start();
  if (!started.ok()) return std::move(started).take_error();  // closing the stream drops it
  opened.streams.push_back(std::move(*stream));
  say("✓ Microphone capture started");
  return opened;
}

std::vector<std::string> input_device_names(AudioInput& input) {
  auto devices = input.input_devices();
  std::vector<std::string> names;
  if (!devices.ok()) {
    std::fprintf(stderr, "Error enumerating input devices: %s\n", devices.error().c_str());
    std::fflush(stderr);
    return names;
  }
  // Devices without a readable name are left out, since open_microphone matches the selection by
  // name.
  for (const auto& d : *devices) {
    if (d.name.ok()) names.push_back(*d.name);
  }
  return names;
}

}  // namespace audio
