/*
 * Pins down the arithmetic applied to captured samples: loudness in decibels, mixing of
 * interleaved channels, and linear resampling. Each function is run over a table of small inputs
 * whose results can be worked out by hand, including empty and incomplete ones.
 */
#include "audio/signal.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace audio {
namespace {

TEST(AudioLevelDb, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<float> samples;
    float expected;
    float tolerance;
  };
  // The level is 20 * log10 of the root mean square, held between -60 and 0. An RMS of 0.5 gives
  // -6.0206 and 0.01 gives -40; 1e-5 would be -100 and is raised to -60, while samples above full
  // scale stop at 0. One NaN makes the whole buffer read as the floor.
  const std::vector<Case> cases = {
      {"empty", {}, -60.0f, 0.0f},
      {"zeros", std::vector<float>(480, 0.0f), -60.0f, 0.0f},
      {"full scale positive", std::vector<float>(64, 1.0f), 0.0f, 0.0f},
      {"full scale negative", std::vector<float>(64, -1.0f), 0.0f, 0.0f},
      {"alternating half", {0.5f, -0.5f, 0.5f, -0.5f}, -6.0206f, 0.001f},
      {"quiet", std::vector<float>(100, 0.01f), -40.0f, 0.001f},
      {"above full scale", {2.0f, -3.0f}, 0.0f, 0.0f},
      {"below the floor", std::vector<float>(10, 1e-5f), -60.0f, 0.0f},
      {"not a number", {0.5f, nan, 0.5f}, -60.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(audio_level_db(c.samples), c.expected, c.tolerance);
  }
}

TEST(AverageChunks, MixesCompleteFramesAndDropsTheTail) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    size_t k;
    std::vector<float> expected;
  };
  // In the stereo case (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6; the lone 9 is not a complete frame and
  // is left out.
  const std::vector<Case> cases = {
      {"stereo odd count", {1, 3, 5, 7, 9}, 2, {2, 6}},
      {"k of one is the input", {0.25f, -1, 4}, 1, {0.25f, -1, 4}},
      {"shorter than a frame", {1, 2}, 3, {}},
      {"empty", {}, 2, {}},
      {"three channels", {3, 6, 9, 0, 0, 3}, 3, {6, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(average_chunks(c.samples, c.k), c.expected);
  }
}

// Each value equals its index, so a resampled result shows directly which source position it was
// read from.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(ResampleLinear, Table) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    uint32_t from;
    uint32_t to;
    std::vector<float> expected;
  };
  std::vector<float> every_third;
  for (int i = 0; i < 480; i += 3) every_third.push_back(static_cast<float>(i));
  // Output i is read at source position i * from / to. For 8000 to 16000 the positions are 0, 0.5,
  // 1, 1.5, 2 and 2.5; the last has no right-hand neighbour, so it repeats the final sample, 2.
  const std::vector<Case> cases = {
      {"empty", {}, 48000, 16000, {}},
      {"empty upsampling", {}, 8000, 16000, {}},
      {"equal rates copy", {0.5f, -0.5f}, 16000, 16000, {0.5f, -0.5f}},
      {"48k takes every third", ramp(480), 48000, 16000, every_third},
      {"48k short tail uses the last sample", ramp(10), 48000, 16000, {0, 3, 6, 9}},
      {"8k doubles with interpolation", {0, 1, 2}, 8000, 16000, {0, 0.5f, 1, 1.5f, 2, 2}},
      {"one sample upsampled", {0.75f}, 8000, 16000, {0.75f, 0.75f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resample_linear(c.samples, c.from, c.to), c.expected);
  }
}

TEST(ResampleLinear, LengthIsTheCeilingOfTheRatio) {
  EXPECT_EQ(resample_linear(ramp(441), 44100, 16000).size(), 160u);
  // 442 * 16000 / 44100 is about 160.4 and rounds up to 161, whereas 441 samples give exactly 160.
  EXPECT_EQ(resample_linear(ramp(442), 44100, 16000).size(), 161u);
  EXPECT_EQ(resample_linear(ramp(480), 96000, 16000).size(), 80u);
}

}  // namespace
}  // namespace audio
