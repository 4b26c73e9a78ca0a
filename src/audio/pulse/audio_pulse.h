// The capture sides of a recording on PulseAudio.
//
// PulseAudioInput: the microphones are the sources that are not monitors,
// each named by its description (equal descriptions stay separate devices);
// the default is the server's default source, except that a monitor as
// default counts as no microphone (the played sound would otherwise be
// transcribed twice). A device's default configuration is its own rate and
// channel count; streams record 32-bit floats in fragments of about 10 ms.
// Each call connects afresh, so a restarted server is picked up. Thread-safe.
//
// PulseLoopbackSource: records the monitor of the default sink in packets of
// 10 ms; the stream's callbacks take the audio from the server as it comes,
// the capture loop polls what they gathered. A monitor streams digital silence all the time, where the
// loopback capture it stands in for delivers no packets while nothing plays:
// a packet whose samples are all exactly zero comes out without data, so
// silence makes no chunks, levels or packet counts; quiet sound is kept. Used
// by one thread, as LoopbackSource says.
#pragma once

#include <memory>

#include "audio/audio_input.h"
#include "audio/capture_backends.h"
#include "audio/loopback_source.h"
#include "platform/pulse_context.h"

namespace platform {

class PulseAudioInput final : public audio::AudioInput {
 public:
  explicit PulseAudioInput(PulseOptions options = {});

  Result<std::vector<audio::InputDevice>> input_devices() override;
  std::optional<audio::InputDevice> default_input_device() override;
  Result<audio::InputConfig> default_input_config(const audio::InputDevice& device) override;
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(
      const audio::InputDevice& device, const audio::InputConfig& config,
      audio::InputDataCallback on_data, audio::InputErrorCallback on_error) override;

 private:
  const PulseOptions options_;
};

class PulseLoopbackSource final : public audio::LoopbackSource {
 public:
  explicit PulseLoopbackSource(PulseOptions options = {});
  ~PulseLoopbackSource() override;

  Result<void> open_default_endpoint() override;
  Result<audio::MixFormat> mix_format() override;
  Result<void> initialize(const audio::MixFormat& format) override;
  Result<void> start() override;
  Result<uint32_t> next_packet_size() override;
  Result<audio::LoopbackPacket> get_buffer() override;
  Result<void> release_buffer(uint32_t frames) override;
  Result<void> stop() override;

 private:
  struct State;
  const PulseOptions options_;
  std::unique_ptr<State> state_;
};

// Both sides on the server that `options` names (by default the user's own).
audio::CaptureBackends pulse_capture_backends(PulseOptions options = {});

}  // namespace platform
