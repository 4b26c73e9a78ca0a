/*
 * Measures, mixes and resamples one buffer at a time and carries nothing over to the next: neither
 * an incomplete frame nor a resampling position.
 */
#include "audio/signal.h"

#include <cmath>

namespace audio {

float audio_level_db(std::span<const float> samples) {
  if (samples.empty()) return -60.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  const float mean = sum / static_cast<float>(samples.size());
  // A NaN mean fails this test too.
  if (!(mean > 0.0f)) return -60.0f;
  // An RMS of 0.1 gives -20 dB, and 0.001 gives about -60, the floor.
  const float db = 20.0f * std::log10(std::sqrt(mean));
  if (db < -60.0f) return -60.0f;
  if (db > 0.0f) return 0.0f;
  return db;
}

std::vector<float> average_chunks(std::span<const float> samples, size_t frame_size) {
  std::vector<float> out;
  if (frame_size == 0) return out;
  const size_t frames = samples.size() / frame_size;
  out.reserve(frames);
  const float k = static_cast<float>(frame_size);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t i = 0; i < frame_size; ++i) sum += samples[f * frame_size + i];
    out.push_back(sum / k);
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> samples, uint32_t from_rate,
                                   uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) {
    return std::vector<float>(samples.begin(), samples.end());
  }
  // Input samples per output sample: 48000 to 16000 is 3, so 480 samples become 160.
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const size_t n = samples.size();
  const auto out_len = static_cast<size_t>(std::ceil(static_cast<double>(n) / ratio));
  std::vector<float> out;
  out.reserve(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const auto base = static_cast<size_t>(std::floor(position));
    // From 8000 to 16000, output 1 lies at 0.5, halfway between inputs 0 and 1.
    if (base + 1 < n) {
      const auto fraction = static_cast<float>(position - std::trunc(position));
      out.push_back((samples[base + 1] - samples[base]) * fraction + samples[base]);
    } else {
      // Reached only with input: an empty buffer has an out_len of 0, so n - 1 cannot wrap.
      out.push_back(samples[n - 1]);
    }
  }
  return out;
}

std::vector<float> mix_to_mono(std::span<const float> samples, uint32_t channels) {
  // Catches 0 as well, for which average_chunks would return nothing.
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  return average_chunks(samples, channels);
}

}  // namespace audio
