#include "audio/transcription_thread.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "fakes/fake_audio.h"

namespace audio {
namespace {

using ::testing::HasSubstr;

std::vector<float> samples(size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// Runs the receive loop over the given chunks, then closes the channel.
struct LoopRun {
  std::shared_ptr<fakes::TranscriberLog> log = std::make_shared<fakes::TranscriberLog>();
  TranscriptCell transcript;
  std::string out;

  void feed(std::vector<AudioChunk> chunks) {
    auto [sender, receiver] = make_channel<AudioChunk>();
    for (auto& c : chunks) sender.send(std::move(c));
    { auto closed = std::move(sender); }
    fakes::FakeTranscriber transcriber(log);
    ::testing::internal::CaptureStdout();
    run_transcription(receiver, transcript, transcriber);
    out = ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> tags() {
    std::vector<std::string> t;
    for (auto& [tag, s] : log->blocks) t.push_back(tag);
    return t;
  }
};

TEST(TranscriptionThread, TranscribesABlockAtFortyEightThousandSamples) {
  struct Case {
    std::string name;
    std::vector<size_t> chunk_sizes;
    std::vector<size_t> block_sizes;  // what the transcriber saw, in order
  };
  const std::vector<Case> cases = {
      {"one short of a block goes only as the closing tail", {47999}, {47999}},
      {"exactly a block", {48000}, {48000}},
      {"a block may exceed by one chunk", {40000, 10000}, {50000}},
      {"tail of one second is kept", {48000, 16000}, {48000, 16000}},
      {"tail under one second is dropped", {48000, 15999}, {48000}},
      {"blocks do not overlap", {30000, 30000, 30000, 30000}, {60000, 60000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    std::vector<AudioChunk> chunks;
    for (size_t n : c.chunk_sizes) chunks.push_back({samples(n), kMicrophoneLabel});
    run.feed(std::move(chunks));
    std::vector<size_t> seen;
    for (auto& [tag, s] : run.log->blocks) seen.push_back(s.size());
    EXPECT_EQ(seen, c.block_sizes);
  }
}

TEST(TranscriptionThread, ShortBufferIsNeverTranscribedWhileRecording) {
  auto log = std::make_shared<fakes::TranscriberLog>();
  auto transcript = std::make_shared<TranscriptCell>();
  auto [sender, receiver] = make_channel<AudioChunk>();
  ASSERT_TRUE(start_transcription_thread(std::move(receiver), transcript,
                                         fakes::fake_transcriber_factory(log))
                  .ok());
  sender.send({samples(47999), kSystemLabel});
  EXPECT_FALSE(log->wait_for([&] { return !log->blocks.empty(); }, std::chrono::milliseconds(300)));
  sender.send({samples(1), kSystemLabel});
  EXPECT_TRUE(log->wait_for([&] { return log->blocks.size() == 1; }));
  { auto closed = std::move(sender); }
  EXPECT_TRUE(log->wait_ended());
  EXPECT_EQ(log->blocks.at(0).second.size(), 48000u);
}

TEST(TranscriptionThread, SourcesNeverMix) {
  LoopRun run;
  std::vector<AudioChunk> chunks;
  for (int i = 0; i < 6; ++i) {
    chunks.push_back({samples(16000, 0.5f), kMicrophoneLabel});
    chunks.push_back({samples(16000, -0.5f), kSystemLabel});
    chunks.push_back({samples(16000, 9.0f), "speaker"});  // any other label is dropped
  }
  run.feed(std::move(chunks));
  ASSERT_EQ(run.tags(), (std::vector<std::string>{"MIC", "SYSTEM", "MIC", "SYSTEM"}));
  for (auto& [tag, s] : run.log->blocks) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(s, samples(48000, tag == "MIC" ? 0.5f : -0.5f));
  }
  EXPECT_EQ(run.transcript.text, "[MIC] text 1 [SYSTEM] text 2 [MIC] text 3 [SYSTEM] text 4 ");
}

TEST(TranscriptionThread, AppendsTrimmedTextAndSkipsBlanksFailuresAndPhantoms) {
  LoopRun run;
  for (const char* answer : {"  Thank you.  ", "", " \n", " you", "You. You.", "..."}) {
    run.log->answers.push_back(std::string(answer));
  }
  run.log->answers.push_back(platform::err("whisper_full failed"));
  std::vector<AudioChunk> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back({samples(48000), kMicrophoneLabel});
  chunks.push_back({samples(48000), kSystemLabel});
  run.feed(std::move(chunks));
  EXPECT_EQ(run.transcript.text, "[MIC] Thank you. [MIC] ... ");
  EXPECT_THAT(run.out, HasSubstr("[MIC] Ignored phantom 'you' sequence.\n"));
  EXPECT_THAT(run.out, HasSubstr("Transcription thread has finished.\n"));
}

TEST(IsPhantomYou, Table) {
  struct Case {
    std::string text;
    bool phantom;
  };
  const std::vector<Case> cases = {
      {"you", true},          {" you", true},        {"You. You.", true},
      {"YOU!", true},         {"you, you... you", true}, {"Thank you.", false},
      {"...", false},         {"", false},           {"   ", false},
      {"your", false},        {"you2", false},       {"you 2", false},
      {"yoü", false},         {"you—you", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_phantom_you(c.text), c.phantom);
  }
}

TEST(TranscriptionThread, LoadFailureIsTheStartError) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  auto started = start_transcription_thread(
      std::move(receiver), std::make_shared<TranscriptCell>(),
      []() -> platform::Result<std::unique_ptr<Transcriber>> {
        return platform::err("Failed to load Whisper model: Failed to create a new whisper context.");
      });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Failed to load Whisper model: Failed to create a new whisper context.");
  // The ended thread lets go of the channel, so sends start failing.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !sender.send({samples(1), kMicrophoneLabel});
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace audio
