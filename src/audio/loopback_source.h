// LoopbackSource: the system-audio side of a recording, the mix that the
// default output device plays, read as packets of interleaved 32-bit floats.
// src/platform implements it (the monitor source of the default sink); tests
// pass a fake. No sound-server header here.
//
// Threads and lifetime: a LoopbackSource is created by its factory on the
// loopback thread, used only there and destroyed there. The destructor
// releases everything obtained so far; it does not need a stop() first.
//
// Call order, as the capture loop uses it:
//   open_default_endpoint, mix_format, initialize, start,
//   then repeatedly next_packet_size / get_buffer / release_buffer,
//   then stop (not called on an error path), then destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/result.h"

namespace audio {

using platform::Result;

// The endpoint's mix format: samples are always read as 32-bit floats.
struct MixFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// One captured packet. `data` holds frames x channels interleaved floats and
// stays valid until release_buffer; it is null for a packet without data (a
// hole, or silence the backend chose not to deliver).
struct LoopbackPacket {
  const float* data = nullptr;
  uint32_t frames = 0;
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;

  // Finds the default output device; an error when there is none.
  virtual Result<void> open_default_endpoint() = 0;
  // The mix format of the device found by open_default_endpoint.
  virtual Result<MixFormat> mix_format() = 0;
  // Prepares capture in `format` with a buffer of about one second.
  // The caller adds its own context to the error text.
  virtual Result<void> initialize(const MixFormat& format) = 0;
  virtual Result<void> start() = 0;
  // Frames in the next packet, 0 when no packet is ready. Never blocks.
  virtual Result<uint32_t> next_packet_size() = 0;
  // The next packet; call only after next_packet_size gave more than 0.
  virtual Result<LoopbackPacket> get_buffer() = 0;
  // Releases the packet from get_buffer; `frames` is the count it gave.
  virtual Result<void> release_buffer(uint32_t frames) = 0;
  virtual Result<void> stop() = 0;
};

// Called on the loopback thread at each recording's start; the error ends
// that thread (the recording goes on with the microphone alone).
using LoopbackFactory = std::function<Result<std::unique_ptr<LoopbackSource>>()>;

}  // namespace audio
