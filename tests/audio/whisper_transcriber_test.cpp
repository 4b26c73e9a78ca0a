/*
 * Tests the whisper side of transcription: the chosen parameters, loading a model file, turning
 * samples into text, and the thread count derived from the CPUs. The fixture writes a tiny model
 * with random weights once, and its tests load that file through the real library. Random weights
 * give no meaningful words, so the checks compare runs with each other or look at validity, not at
 * fixed text. The CPU tests need no model: one narrows the affinity mask and puts it back, the
 * other reads a made-up topology tree.
 */
#include "audio/whisper_transcriber.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/cpu_topology.h"
#include "audio/test_home.h"
#include "platform/unicode.h"
#include "support/bounded_decode.h"
#include "support/file_bytes.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

// Random weights never end a decode: bound it here, not in the program.
whisper_full_params bounded() {
  whisper_full_params p = testmodels::bounded_decode(4);
  p.n_threads = 1;  // the tiny model is fastest on one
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
    // Built when the suite starts and freed when it ends. The tests read this file without
    // changing it; LoadErrors alters a copy of its bytes.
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
  // With no_context whisper takes no text from earlier calls as a prompt, so one block cannot
  // colour the next.
  EXPECT_TRUE(p.no_context);
  EXPECT_GE(p.n_threads, 1);
  EXPECT_LE(p.n_threads, 4);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  // 0 means no limit on tokens per segment, which is why the tests bring their own bounded().
  EXPECT_EQ(p.max_tokens, 0);
  EXPECT_FALSE(p.vad);
  const whisper_context_params c = transcription_context_params();
  EXPECT_FALSE(c.use_gpu);
  EXPECT_TRUE(c.flash_attn);
  EXPECT_FALSE(c.dtw_token_timestamps);
}

TEST_F(WhisperTranscriberTest, RunsTheRealLoadAndTranscribePath) {
  auto ctx = load_whisper_model(*model_);
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const whisper_full_params params = bounded();
  WhisperState state(whisper_init_state(ctx->get()));
  ASSERT_NE(state, nullptr);
  for (size_t n : {size_t{48000}, size_t{16000}}) {
    SCOPED_TRACE(n);
    auto text = transcribe_chunk(ctx->get(), state.get(), params, tone(n), "MIC");
    ASSERT_TRUE(text.ok()) << text.error();
    // Which words come out is up to the random weights, but a whisper token can hold part of a
    // multi-byte character, so validity is worth checking.
    EXPECT_TRUE(platform::unicode::is_valid_utf8(*text));
  }
  auto empty = transcribe_chunk(ctx->get(), state.get(), params, {}, "MIC");
  EXPECT_FALSE(empty.ok());
}

// One state serves every block: each block's text must be what a fresh state
// gives, also when temperature fallbacks (which random weights always take)
// draw from the state's sampler.
TEST_F(WhisperTranscriberTest, OneStateForAllBlocksGivesTheTextsOfFreshStates) {
  std::vector<std::vector<float>> blocks;
  // The third block repeats the first with another in between, so anything left over in the reused
  // state would show as a text that differs from the fresh state's.
  for (float step : {0.07f, 0.011f, 0.07f}) {
    std::vector<float> b(48000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * std::sin(static_cast<float>(i) * step);
    blocks.push_back(std::move(b));
  }
  whisper_full_params params = bounded();
  params.temperature_inc = 0.2f;  // random weights fail every threshold: all fallbacks run
  auto fresh_ctx = load_whisper_model(*model_);
  auto reused_ctx = load_whisper_model(*model_);
  ASSERT_TRUE(fresh_ctx.ok() && reused_ctx.ok());
  auto reused = make_whisper_transcriber(std::move(*reused_ctx), params);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    WhisperState state(whisper_init_state(fresh_ctx->get()));
    auto expected = transcribe_chunk(fresh_ctx->get(), state.get(), params, blocks[i], "MIC");
    auto text = reused->transcribe(blocks[i], "MIC");
    ASSERT_TRUE(expected.ok() && text.ok());
    EXPECT_EQ(*text, *expected);
  }
}

TEST(ComputeThreadCount, FollowsTheAffinityMask) {
  const std::vector<int> before = allowed_cpus();
  ASSERT_FALSE(before.empty());
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(before.front(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Has to be read while the mask is narrow; the result is 1 only if the count is taken from the
  // mask as it stands at this call.
  const int threads = transcription_params().n_threads;
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu : before) CPU_SET(cpu, &all);
  // The mask is put back before the check, so the tests that follow run on the CPUs allowed
  // before.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(threads, 1) << "a process pinned to one CPU computes on one thread";
}

TEST(PhysicalCores, CountsCoresNotHardwareThreads) {
  const auto root = testenv::home() / "sysfs-cpu";
  // cpu0/cpu1 and cpu2/cpu3 are siblings on two cores; cpu4 sits on another
  // package with core id 0; cpu5 has no topology.
  const std::vector<std::pair<int, std::pair<int, int>>> topology = {
      {0, {0, 0}}, {1, {0, 0}}, {2, {0, 1}}, {3, {0, 1}}, {4, {1, 0}}};
  for (const auto& [cpu, ids] : topology) {
    const auto dir = root / ("cpu" + std::to_string(cpu)) / "topology";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "physical_package_id") << ids.first << "\n";
    std::ofstream(dir / "core_id") << ids.second << "\n";
  }
  struct Case {
    std::string name;
    std::vector<int> cpus;
    size_t cores;
  };
  // A core is known by package and core id together: CPUs 0 and 4 both have core id 0 but lie on
  // packages 0 and 1, so they count as two. In {0, 1, 5} the siblings give one and the unreadable
  // CPU 5 adds one.
  const std::vector<Case> cases = {
      {"two siblings are one core", {0, 1}, 1},
      {"two cores", {0, 2}, 2},
      {"all siblings", {0, 1, 2, 3}, 2},
      {"same core id on another package", {0, 4}, 2},
      {"unreadable topology counts as a core", {0, 1, 5}, 2},
      {"nothing readable", {5}, 1},
      {"no CPUs still gives one", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(physical_cores(c.cpus, root), c.cores);
  }
  std::filesystem::remove_all(root);
}

TEST_F(WhisperTranscriberTest, LoadErrors) {
  const auto garbage = testenv::home() / "models" / "garbage.bin";
  std::ofstream(garbage) << "this is not a model";
  const auto missing = testenv::home() / "models" / "missing.bin";
  const auto fifo = testenv::home() / "models" / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ggml aborts the process on a weight type it does not know.
  const auto odd_type = testenv::home() / "models" / "odd-type.bin";
  {
    std::string bytes = testsupport::read_file(*model_);
    const int32_t ftype = 5;
    // A whisper model file starts with a 4-byte magic and eleven 4-byte header fields; the weight
    // type is the last, at 4 + 10 * 4 = 44. memcpy is used because the bytes need not be aligned
    // for an int32_t.
    std::memcpy(bytes.data() + 44, &ftype, sizeof ftype);
    std::ofstream(odd_type, std::ios::binary) << bytes;
  }
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;
    std::string line;
  };
  // error is what the caller gets, line what stderr must contain: the same text after "CRITICAL:
  // ". The odd type adds a line before it that names the cause. A read of /dev/zero would never
  // reach an end, so it is turned away by file kind, like the FIFO.
  const std::vector<Case> cases = {
      {"garbage", garbage, "Failed to load Whisper model: Failed to create a new whisper context.",
       "CRITICAL: Failed to load Whisper model: Failed to create a new whisper context.\n"},
      {"a header the loader would abort on", odd_type,
       "Failed to load Whisper model: Failed to create a new whisper context.",
       "Speech model \"" + odd_type.string() + "\" is not whole: its header gives an impossible weight type (5)\n"
       "CRITICAL: Failed to load Whisper model: Failed to create a new whisper context.\n"},
      {"missing", missing, "Whisper model not found at \"" + missing.string() + "\"",
       "CRITICAL: Whisper model not found at \"" + missing.string() + "\"\n"},
      // Opened, a FIFO would hold the start until something writes to it.
      {"a FIFO", fifo,
       "Failed to load Whisper model: \"" + fifo.string() + "\" is a FIFO, not a regular file",
       "CRITICAL: Failed to load Whisper model: \"" + fifo.string() + "\" is a FIFO, not a regular file\n"},
      {"a device", "/dev/zero",
       "Failed to load Whisper model: \"/dev/zero\" is a character device, not a regular file",
       "CRITICAL: Failed to load Whisper model: \"/dev/zero\" is a character device, not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The load runs on its own thread so that one that blocks is reported after 20 s instead of
    // hanging the test.
    auto loading = std::async(std::launch::async, [&] { return load_whisper_transcriber(c.path); });
    if (loading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      // Let a load that opened the FIFO go on: a writer that closes ends its read.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the load blocked";
    }
    // get() waits for the load to finish, so the capture ended below holds its last line; a
    // blocked load therefore has to be released first.
    auto loaded = loading.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_THAT(err, ::testing::HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace audio
