#include "audio/whisper_transcriber.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "platform/unicode.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

// Random weights never end a decode: bound it here, not in the program.
whisper_full_params bounded(whisper_full_params p) {
  p.max_tokens = 4;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.print_timestamps = false;
  return p;
}

std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return v;
}

class WhisperTranscriberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new std::filesystem::path(testenv::home() / "models" / "tiny.bin");
    ASSERT_TRUE(testmodels::write_whisper_model(*model_, testmodels::tiny_shape()).ok());
  }
  static void TearDownTestSuite() { delete model_; }
  static std::filesystem::path* model_;
};
std::filesystem::path* WhisperTranscriberTest::model_ = nullptr;

TEST_F(WhisperTranscriberTest, ParametersAreTheOnesTheThreadUses) {
  const whisper_full_params p = transcription_params();
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_STREQ(p.language, "en");
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_TRUE(p.no_context);
  EXPECT_GE(p.n_threads, 1);
  EXPECT_LE(p.n_threads, 4);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_EQ(p.max_tokens, 0);
  EXPECT_FALSE(p.vad);
  const whisper_context_params c = transcription_context_params();
  EXPECT_FALSE(c.use_gpu);
  EXPECT_FALSE(c.flash_attn);
  EXPECT_FALSE(c.dtw_token_timestamps);
}

TEST_F(WhisperTranscriberTest, RunsTheRealLoadAndTranscribePath) {
  auto ctx = load_whisper_model(*model_);
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const whisper_full_params params = bounded(transcription_params());
  for (size_t n : {size_t{48000}, size_t{16000}}) {
    SCOPED_TRACE(n);
    auto text = transcribe_chunk(ctx->get(), params, tone(n), "MIC");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_TRUE(platform::unicode::is_valid_utf8(*text));
  }
  auto empty = transcribe_chunk(ctx->get(), params, {}, "MIC");
  EXPECT_FALSE(empty.ok());
}

TEST_F(WhisperTranscriberTest, LoadErrors) {
  const auto garbage = testenv::home() / "models" / "garbage.bin";
  std::ofstream(garbage) << "this is not a model";
  const auto missing = testenv::home() / "models" / "missing.bin";
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"garbage", garbage, "Failed to load Whisper model: Failed to create a new whisper context.",
       "CRITICAL: Failed to load Whisper model: Failed to create a new whisper context.\n"},
      {"missing", missing, "Whisper model not found at \"" + missing.string() + "\"",
       "CRITICAL: Whisper model not found at \"" + missing.string() + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto loaded = load_whisper_transcriber(c.path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_THAT(err, ::testing::HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace audio
