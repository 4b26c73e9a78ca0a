/*
 * Feeds AudioChunks through a channel into run_transcription and checks the blocks that reached
 * the transcriber, the text in the TranscriptCell and the lines printed. LoopRun queues the
 * chunks, closes the channel and runs the loop on the calling thread, which suits tests where
 * timing does not matter. Tests that act in mid-recording put the loop on its own thread, wait on
 * the shared TranscriberLog to learn how far it has come, then close the sender and join before
 * checking the transcript. Injected clocks make the lags come out as exact numbers.
 */
#include "audio/transcription_thread.h"

#include <cmath>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "audio/transcript.h"
#include "audio/whisper_transcriber.h"
#include "fakes/fake_audio.h"
#include "platform/unicode.h"
#include "support/bounded_decode.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

using ::testing::HasSubstr;

// The default of 0.25 lies far above the silence limit that SilentBlocksNeverReachWhisper pins
// between 0.002 and 0.0032, so these blocks are transcribed and not skipped as silent.
std::vector<float> samples(size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// Runs the receive loop over the given chunks, then closes the channel.
struct LoopRun {
  std::shared_ptr<fakes::TranscriberLog> log = std::make_shared<fakes::TranscriberLog>();
  TranscriptCell transcript;
  std::string out;

  void feed(std::vector<AudioChunk> chunks) {
    fakes::FakeTranscriber transcriber(log);
    feed(std::move(chunks), transcriber);
  }
  void feed(std::vector<AudioChunk> chunks, Transcriber& transcriber,
            const TranscriptionOptions& options = {}) {
    auto [sender, receiver] = make_channel<AudioChunk>();
    // Nothing receives yet, so the channel has to hold the whole input. Moving the sender into a
    // scope of its own then destroys it, which lets run_transcription return; otherwise the loop
    // would wait for more on this same thread.
    for (auto& c : chunks) sender.send(std::move(c));
    { auto closed = std::move(sender); }
    ::testing::internal::CaptureStdout();
    run_transcription(receiver, transcript, transcriber, options);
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
  // A buffer is handed over once it holds at least 48000 samples, and whole: 40000 is too few,
  // 10000 more gives one block of 50000, not 48000 with 2000 left over. At the close a rest of
  // 16000 or more still goes out, so 47999 is transcribed and 15999 is lost.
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
  TranscriptCell transcript;
  auto [sender, receiver] = make_channel<AudioChunk>();
  ::testing::internal::CaptureStdout();
  std::thread thread([&, receiver = std::move(receiver)]() mutable {
    fakes::FakeTranscriber transcriber(log);
    run_transcription(receiver, transcript, transcriber);
  });
  sender.send({samples(47999), kSystemLabel});
  // Shown by waiting: for 300 ms with the channel open, 47999 samples must start nothing. The one
  // sample sent next makes 48000 and releases the block.
  EXPECT_FALSE(log->wait_for([&] { return !log->blocks.empty(); }, std::chrono::milliseconds(300)));
  sender.send({samples(1), kSystemLabel});
  EXPECT_TRUE(log->wait_for([&] { return log->blocks.size() == 1; }));
  { auto closed = std::move(sender); }
  thread.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log->blocks.at(0).second.size(), 48000u);
}

TEST(TranscriptionThread, SourcesNeverMix) {
  LoopRun run;
  std::vector<AudioChunk> chunks;
  for (int i = 0; i < 6; ++i) {
    // Six chunks of 16000 give the microphone and the system 96000 samples each, two full blocks
    // and no tail. The microphone reaches 48000 first, at i = 2, and the system right after it,
    // hence the alternating tags.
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
  // The answers go to the blocks in order. The first is trimmed and kept, the next two are blank,
  // the two after them are phantoms, and "..." stays because it holds no "you". The seventh, an
  // error, meets the system block and adds nothing, yet the loop still ends with its finishing
  // line.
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

// The real whisper path on the tiny generated model, decode bounded; it
// remembers every block that reached whisper and the text it gave.
class TinyWhisper final : public Transcriber {
 public:
  explicit TinyWhisper(const std::filesystem::path& model) {
    auto ctx = load_whisper_model(model);
    if (!ctx.ok()) return;
    whisper_full_params p = testmodels::bounded_decode(4);
    p.n_threads = 1;  // the tiny model is fastest on one
    inner_ = make_whisper_transcriber(std::move(*ctx), p);
  }
  bool loaded() const { return inner_ != nullptr; }
  Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) override {
    blocks.emplace_back(samples.begin(), samples.end());
    auto text = inner_->transcribe(samples, tag);
    // A failure is stored as empty text so that texts[i] still belongs to blocks[i]; the test
    // looks texts up by block index.
    texts.push_back(text.ok() ? *text : "");
    return text;
  }
  std::vector<std::vector<float>> blocks;
  std::vector<std::string> texts;

 private:
  std::unique_ptr<Transcriber> inner_;
};

TEST(TranscriptionThread, SilentBlocksNeverReachWhisper) {
  const auto model = testenv::home() / "models" / "tiny-silence.bin";
  ASSERT_TRUE(testmodels::write_whisper_model(model, testmodels::tiny_shape()).ok());
  struct Block {
    std::string name;
    std::vector<float> samples;
    bool silent;
  };
  auto tone = [](float step) {
    std::vector<float> v(kBlockSamples);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = 0.3f * std::sin(static_cast<float>(i) * step) * (0.6f + 0.4f * std::sin(i * 1e-4f));
    }
    return v;
  };
  // Each sample has the same magnitude, so the peak is exact: 20 * log10(0.002) is about -54 dBFS
  // and 20 * log10(0.0032) about -49.9, one on either side of the limit.
  auto hum = [](float peak) {
    std::vector<float> v(kBlockSamples);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 ? peak : -peak);
    return v;
  };
  // One loud sample among zeros separates a peak test from an average: the mean magnitude is 0.5 /
  // 48000, about 0.00001, far below the 0.002 of the hum that counts as silent, yet this block has
  // to be transcribed.
  std::vector<float> click(kBlockSamples, 0.0f);
  click[20000] = 0.5f;
  const std::vector<Block> feed = {
      {"digital silence", samples(kBlockSamples, 0.0f), true},
      {"hum at -54 dBFS", hum(0.002f), true},
      {"speech-like tone", tone(0.07f), false},
      {"a click in silence", click, false},
      {"hum at -49.9 dBFS", hum(0.0032f), false},
      {"digital silence again", samples(kBlockSamples, 0.0f), true},
      {"a silent tail of a second", samples(kRemainderSamples, 0.0f), true},
  };
  std::vector<AudioChunk> chunks;
  for (const auto& b : feed) chunks.push_back({b.samples, kMicrophoneLabel});

  LoopRun skipping;
  TinyWhisper whisper(model);
  ASSERT_TRUE(whisper.loaded());
  skipping.feed(chunks, whisper);
  std::vector<std::vector<float>> expected_blocks;
  for (const auto& b : feed) {
    if (!b.silent) expected_blocks.push_back(b.samples);
  }
  EXPECT_EQ(whisper.blocks, expected_blocks);
  // One line covers a run of silent blocks. The first two are 3 s each, 6.0 s; the last block and
  // the 1 s tail make 4.0 s, and their line has to come out although no speech follows.
  EXPECT_THAT(skipping.out, HasSubstr("[MIC] Skipped 2 silent blocks (6.0 s of audio).\n"));
  EXPECT_THAT(skipping.out, HasSubstr("[MIC] Skipped 2 silent blocks (4.0 s of audio).\n"));
  EXPECT_THAT(skipping.out, ::testing::EndsWith("Transcription thread has finished.\n"));

  // Without the skip every block reaches whisper; the transcript differs
  // only by what whisper made of the silent blocks.
  LoopRun all;
  TinyWhisper every(model);
  TranscriptionOptions no_skip;
  no_skip.silence_peak = 0;
  all.feed(chunks, every, no_skip);
  ASSERT_EQ(every.blocks.size(), feed.size());
  TranscriptCell expected;
  // Rebuilds the transcript from the unskipped run, leaving out the silent blocks and applying the
  // loop's own filter of blanks and phantoms. It matches only if a skipped block leaves no trace
  // in later texts.
  for (size_t i = 0; i < feed.size(); ++i) {
    const std::string trimmed(platform::unicode::trim(every.texts[i]));
    if (feed[i].silent || trimmed.empty() || is_phantom_you(trimmed)) continue;
    append_transcript(expected, trimmed, "MIC");
  }
  EXPECT_EQ(skipping.transcript.text, expected.text);
  std::filesystem::remove(model);
}

// Stands for a machine that cannot keep up: every block takes 6 s of the
// test's clock for 3 s of audio.
class SlowTranscriber final : public Transcriber {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Clock {
    std::mutex mutex;
    Time now;
  };
  SlowTranscriber(std::shared_ptr<fakes::TranscriberLog> log, std::shared_ptr<Clock> clock)
      : inner_(std::move(log)), clock_(std::move(clock)) {}
  Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) override {
    {
      std::lock_guard<std::mutex> lock(clock_->mutex);
      // The clock moves before inner_ logs the block. A test that has seen a block in the log
      // therefore reads a clock that already includes it, and the clock then stands still until
      // the next block starts.
      clock_->now += std::chrono::seconds(6);
    }
    return inner_.transcribe(samples, tag);
  }

 private:
  fakes::FakeTranscriber inner_;
  std::shared_ptr<Clock> clock_;
};

TEST(TranscriptionThread, FallingBehindPrintsAndNoticesTheLagAndDropsNoBlock) {
  using namespace std::chrono_literals;
  auto log = std::make_shared<fakes::TranscriberLog>();
  auto clock = std::make_shared<SlowTranscriber::Clock>();
  const auto start = std::chrono::steady_clock::now();
  clock->now = start;
  std::vector<long> notices;  // written by the loop's thread, read after the join
  TranscriptionOptions options;
  options.now = [clock] {
    std::lock_guard<std::mutex> lock(clock->mutex);
    return clock->now;
  };
  options.on_lag_notice = [&notices](long seconds) { notices.push_back(seconds); };
  TranscriptCell transcript;
  auto [sender, receiver] = make_channel<AudioChunk>();
  ::testing::internal::CaptureStdout();
  std::thread thread([&, receiver = std::move(receiver)]() mutable {
    SlowTranscriber transcriber(log, clock);
    run_transcription(receiver, transcript, transcriber, options);
  });
  // Twelve blocks of speech captured 3 s apart: block k is done at 6(k+1) s,
  // so it trails its audio by 3k + 6 s.
  for (int k = 0; k < 12; ++k) {
    AudioChunk chunk{samples(kBlockSamples), kMicrophoneLabel};
    chunk.captured = start + 3s * k;
    ASSERT_TRUE(sender.send(std::move(chunk)));
  }
  // Waits until the clock stands at 72 s, twelve blocks of 6 s. Stamped earlier, the fresh chunk
  // would carry an older time and trail by more than the 6 s expected.
  ASSERT_TRUE(log->wait_for([&] { return log->blocks.size() == 12; }));
  // A block captured now is done 6 s later: caught up.
  AudioChunk fresh{samples(kBlockSamples), kSystemLabel};
  fresh.captured = options.now();
  ASSERT_TRUE(sender.send(std::move(fresh)));
  ASSERT_TRUE(log->wait_for([&] { return log->blocks.size() == 13; }));
  // Then one that trails again, and the recording ends with the notice up.
  AudioChunk late{samples(kBlockSamples), kSystemLabel};
  late.captured = options.now() - 2s;
  ASSERT_TRUE(sender.send(std::move(late)));
  { auto closed = std::move(sender); }
  thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> lag_lines;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Transcription is", 0) == 0 || line.rfind("Transcription has caught", 0) == 0) {
      lag_lines.push_back(line);
    }
  }
  const std::string tail = " behind the audio; the audio waits in memory until it is transcribed.";
  // Printing is sparser than the notices: 12, 21 and 30 are the first lags to reach 10, 20 and 30
  // s, while 39 stays short of 40. The return to 6 s gives the line about catching up, and the
  // late block's 8 s prints nothing.
  EXPECT_EQ(lag_lines, (std::vector<std::string>{
                           "Transcription is 12 s" + tail, "Transcription is 21 s" + tail,
                           "Transcription is 30 s" + tail,
                           "Transcription has caught up with the audio."}));
  // Block 0 trails by 6 s, each next by 3 s more; the fresh one by 6 s, the
  // late one by 8 s; the end takes the notice down.
  EXPECT_EQ(notices, (std::vector<long>{6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 6, 8, 0}));
  EXPECT_EQ(log->blocks.size(), 14u) << "no block is dropped for being late";
  EXPECT_THAT(transcript.text, HasSubstr("[MIC] text 12 [SYSTEM] text 13 [SYSTEM] text 14 "));
}

TEST(TranscriptionThread, ATailThatWaitedThroughAPauseIsNotLag) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> lags;
  TranscriptionOptions options;
  options.now = [start] { return start + 20s; };
  options.on_block = [&lags](std::chrono::steady_clock::duration lag) {
    lags.push_back(std::chrono::duration<double>(lag).count());
  };
  // The other side's last words at 0 s, then a pause on its side while the
  // microphone talks until 19 s; the stop comes with everything done at 20 s.
  AudioChunk tail{samples(kBlockSamples / 2), kSystemLabel};
  tail.captured = start;
  AudioChunk mic{samples(kBlockSamples), kMicrophoneLabel};
  mic.captured = start + 19s;
  std::vector<AudioChunk> chunks;
  chunks.push_back(std::move(tail));
  chunks.push_back(std::move(mic));
  LoopRun run;
  fakes::FakeTranscriber transcriber(run.log);
  run.feed(std::move(chunks), transcriber, options);
  // Half a block, 24000 samples, is too short to go out while recording but long enough to be kept
  // at the close, so it follows the microphone's block though it was captured first.
  EXPECT_EQ(run.tags(), (std::vector<std::string>{"MIC", "SYSTEM"}));
  // Counted from its own capture the tail would show 20 s. It is counted from the newest audio of
  // either source, at 19 s, because until the close it could still have grown into a block.
  EXPECT_EQ(lags, (std::vector<double>{1.0, 1.0})) << "the tail was ready when the audio ended";
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("behind the audio")));
}

// Holds its first block until the test lets it go.
class GatedTranscriber final : public Transcriber {
 public:
  GatedTranscriber(std::shared_ptr<fakes::TranscriberLog> log, std::shared_future<void> gate)
      : inner_(std::move(log)), gate_(std::move(gate)) {}
  Result<std::string> transcribe(std::span<const float> samples, std::string_view tag) override {
    // Logs first and waits after, so the test can see in the log that the loop is inside this
    // block and act while it is held.
    auto text = inner_.transcribe(samples, tag);
    if (calls_++ == 0) gate_.wait();
    return text;
  }

 private:
  fakes::FakeTranscriber inner_;
  std::shared_future<void> gate_;
  int calls_ = 0;
};

TEST(TranscriptionThread, AClearWinsOverAudioCapturedBeforeIt) {
  auto log = std::make_shared<fakes::TranscriberLog>();
  std::promise<void> open;
  GatedTranscriber transcriber(log, open.get_future().share());
  TranscriptCell transcript;
  auto [sender, receiver] = make_channel<AudioChunk>();
  std::thread thread([&, receiver = std::move(receiver)]() mutable {
    run_transcription(receiver, transcript, transcriber);
  });
  ::testing::internal::CaptureStdout();
  sender.send({samples(kBlockSamples), kMicrophoneLabel});  // in the works at the clear
  ASSERT_TRUE(log->wait_for([&] { return log->blocks.size() == 1; }));
  // The loop is held in the first block, so the chunks sent from here on stay queued until the
  // gate opens, and it meets those from both sides of the clear after the clear has happened.
  sender.send({samples(kBlockSamples), kMicrophoneLabel});        // queued at the clear
  sender.send({samples(kBlockSamples / 2), kSystemLabel});        // half a block before it...
  clear_transcript_text(transcript);
  sender.send({samples(kBlockSamples / 2, 0.5f), kSystemLabel});  // ...and half after
  sender.send({samples(kBlockSamples, 0.5f), kMicrophoneLabel});  // after it
  open.set_value();
  { auto closed = std::move(sender); }
  thread.join();
  ::testing::internal::GetCapturedStdout();
  // Text 1 belongs to the block that was held during the clear, and it is dropped although it was
  // finished afterwards. Had the system's first half survived, the two halves would have made a
  // full block of 48000 instead of a tail of 24000.
  EXPECT_EQ(transcript.text, "[MIC] text 2 [SYSTEM] text 3 ");
  ASSERT_EQ(log->blocks.size(), 3u) << "audio from before the clear is not transcribed";
  EXPECT_EQ(log->blocks[1].second, samples(kBlockSamples, 0.5f));
  EXPECT_EQ(log->blocks[2].second, samples(kBlockSamples / 2, 0.5f));
}

TEST(IsPhantomYou, Table) {
  struct Case {
    std::string text;
    bool phantom;
  };
  // The text must be made of the word "you" alone, at least once, in upper or lower case, with
  // punctuation and blanks around it. Digits and other letters break it, also a non-ASCII one as
  // in "yoü", while the non-ASCII dash in "you—you" merely separates.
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

}  // namespace
}  // namespace audio
