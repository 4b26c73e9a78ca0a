// Pure functions on 32-bit float samples shared by both capture sides: the
// level the page's meters show, the mono mix and the resampler to 16 kHz.
// Stateless, thread-safe; each allocates only its result. All arithmetic is
// in single precision except the resampler's positions (double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

inline constexpr uint32_t kTranscriptionRate = 16000;

// 20 * log10(RMS) clamped to [-60, 0]; -60 for an empty list, silence or NaN.
float audio_level_db(std::span<const float> samples);

// The mean of each complete run of `frame_size` samples (at least 1); a
// trailing partial run is dropped. With interleaved audio: the mono mix.
std::vector<float> average_chunks(std::span<const float> samples, size_t frame_size);

// Linear interpolation from `from_rate` to `to_rate` (both above 0), no
// low-pass filter; ceil(n / ratio) samples, the tail held at the last input.
std::vector<float> resample_linear(std::span<const float> samples, uint32_t from_rate,
                                   uint32_t to_rate);

// The mono signal of an interleaved buffer: a copy for 0 or 1 channels.
std::vector<float> mix_to_mono(std::span<const float> samples, uint32_t channels);

}  // namespace audio
