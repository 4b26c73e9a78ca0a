/*
 * Checks what TranscriptionWorker promises its callers: add_recording() takes over a channel's
 * receiver and returns an id or the loader's error, and wait_done() tells whether that recording
 * finished within a time limit. The worker gets its model from a loader callback, so the tests
 * pass in fakes that record, throw or block. A test ends a recording by destroying its sender,
 * after which the worker can finish it and move on to the next. Counters and the shared log show
 * how often a model was loaded and in what order blocks came.
 */
#include "audio/transcription_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_audio.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> samples(size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// One recording of one block, its channel closed, transcribed to its end.
void record_one_block(TranscriptionWorker& worker) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  auto id = worker.add_recording(std::move(receiver));
  ASSERT_TRUE(id.ok()) << id.error();
  sender.send({samples(kBlockSamples), kMicrophoneLabel});
  { auto closed = std::move(sender); }
  EXPECT_TRUE(worker.wait_done(*id, 10s));
}

// Records the nice value of the thread that transcribes.
class NiceRecorder final : public Transcriber {
 public:
  explicit NiceRecorder(std::shared_ptr<std::promise<int>> nice) : nice_(std::move(nice)) {}
  Result<std::string> transcribe(std::span<const float>, std::string_view) override {
    // On Linux the nice value belongs to the thread, not the process, so it is asked for by kernel
    // thread id from within the transcribing thread.
    if (nice_) nice_->set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
    // A promise takes one value, and a second set_value would throw; with the pointer gone, later
    // blocks skip the line above.
    nice_.reset();
    return std::string();
  }

 private:
  std::shared_ptr<std::promise<int>> nice_;
};

TEST(TranscriptionWorker, RunsBelowThePriorityOfCapture) {
  auto nice = std::make_shared<std::promise<int>>();
  auto seen = nice->get_future();
  TranscriptionWorker worker(std::make_shared<TranscriptCell>(),
                             [nice]() -> Result<std::unique_ptr<Transcriber>> {
                               return std::unique_ptr<Transcriber>(
                                   std::make_unique<NiceRecorder>(nice));
                             });
  auto [sender, receiver] = make_channel<AudioChunk>();
  ::testing::internal::CaptureStdout();
  auto id = worker.add_recording(std::move(receiver));
  ASSERT_TRUE(id.ok()) << id.error();
  sender.send({samples(kBlockSamples), kMicrophoneLabel});
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  // 19 is the weakest nice value Linux has: with the test at 0 the worker runs at 10, with the
  // test at 12 it runs at 19 and not 22.
  EXPECT_EQ(seen.get(), std::min(19, own + 10));
  { auto closed = std::move(sender); }
  EXPECT_TRUE(worker.wait_done(*id, 10s));
  ::testing::internal::GetCapturedStdout();
}

// A failed load is the start's error and lets go of the channel; the next
// start loads again, and from then on the model stays loaded.
TEST(TranscriptionWorker, AFailedLoadIsTheStartErrorAndTheNextStartLoadsAgain) {
  auto log = std::make_shared<fakes::TranscriberLog>();
  int loads = 0;
  TranscriptionWorker worker(
      std::make_shared<TranscriptCell>(), [&loads, log]() -> Result<std::unique_ptr<Transcriber>> {
        // Just the first call fails. The loader holds loads by reference, which is why the counter
        // is declared before the worker and so outlives it.
        if (++loads == 1) {
          return platform::err(
              "Failed to load Whisper model: Failed to create a new whisper context.");
        }
        return std::unique_ptr<Transcriber>(std::make_unique<fakes::FakeTranscriber>(log));
      });
  auto [sender, receiver] = make_channel<AudioChunk>();
  auto failed = worker.add_recording(std::move(receiver));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to load Whisper model: Failed to create a new whisper context.");
  EXPECT_FALSE(sender.send({samples(1), kMicrophoneLabel})) << "the channel was let go";

  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) record_one_block(worker);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One failed load and one good one for three recordings: the second and third use the model the
  // first left loaded, so a single transcriber was created.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(log->created, 1);
  EXPECT_EQ(log->blocks.size(), 3u);
  EXPECT_NE(out.find("Transcription thread is running and waiting for audio.\n"), std::string::npos);
}

// Throws what is no std::exception from its first block.
class ThrowingTranscriber final : public Transcriber {
 public:
  // An int passes by a handler for std::exception, so the worker needs a catch for anything to
  // survive this.
  Result<std::string> transcribe(std::span<const float>, std::string_view) override { throw 42; }
};

// Whatever a loader or a transcriber throws is reported; the worker goes on
// and the next recording is transcribed.
TEST(TranscriptionWorker, AnythingThrownIsReportedAndTheWorkerGoesOn) {
  auto log = std::make_shared<fakes::TranscriberLog>();
  int loads = 0;
  TranscriptionWorker worker(
      std::make_shared<TranscriptCell>(), [&loads, log]() -> Result<std::unique_ptr<Transcriber>> {
        if (++loads == 1) throw 42;
        return std::unique_ptr<Transcriber>(std::make_unique<ThrowingTranscriber>());
      });
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  {
    auto [sender, receiver] = make_channel<AudioChunk>();
    auto failed = worker.add_recording(std::move(receiver));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Transcription thread failed");
  }
  // Both recordings throw in their first block, and the helper still expects wait_done() to
  // succeed: a recording that ends in a throw counts as done.
  for (int i = 0; i < 2; ++i) record_one_block(worker);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Transcription thread failed\n"), std::string::npos);
  // One load that threw and one that worked; a throwing transcriber does not cost the worker its
  // model.
  EXPECT_EQ(loads, 2);
}

// Holds every block until the test opens the gate.
class HeldTranscriber final : public Transcriber {
 public:
  HeldTranscriber(std::shared_ptr<fakes::TranscriberLog> log, std::shared_future<void> gate)
      : inner_(std::move(log)), gate_(std::move(gate)) {}
  Result<std::string> transcribe(std::span<const float> s, std::string_view tag) override {
    auto text = inner_.transcribe(s, tag);
    // The block is logged before the wait. Once opened, the shared future stays ready, so later
    // blocks pass at once.
    gate_.wait();
    return text;
  }

 private:
  fakes::FakeTranscriber inner_;
  std::shared_future<void> gate_;
};

// A recording added while an earlier one drains waits for it: its blocks
// come after the earlier recording's, on the one model.
TEST(TranscriptionWorker, RecordingsAreTranscribedInTurn) {
  auto log = std::make_shared<fakes::TranscriberLog>();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto transcript = std::make_shared<TranscriptCell>();
  {
    TranscriptionWorker worker(transcript, [log, opened]() -> Result<std::unique_ptr<Transcriber>> {
      return std::unique_ptr<Transcriber>(std::make_unique<HeldTranscriber>(log, opened));
    });
    ::testing::internal::CaptureStdout();
    std::vector<RecordingId> ids;
    for (int i = 0; i < 3; ++i) {
      auto [s, r] = make_channel<AudioChunk>();
      auto id = worker.add_recording(std::move(r));
      ASSERT_TRUE(id.ok());
      ids.push_back(*id);
      // The sender dies at the end of each pass, so all three channels are closed with one block
      // sent while the gate is still shut. The system label in the middle makes the order visible
      // in the transcript.
      s.send({samples(kBlockSamples), i == 1 ? kSystemLabel : kMicrophoneLabel});
    }
    EXPECT_EQ(ids, (std::vector<RecordingId>{1, 2, 3}));
    ASSERT_TRUE(log->wait_for([&] { return log->blocks.size() == 1; }));
    EXPECT_FALSE(worker.wait_done(1, 100ms)) << "its block is still held";
    gate.set_value();
    // Waiting for the last id is enough, since a later recording does not finish before the
    // earlier ones.
    EXPECT_TRUE(worker.wait_done(3, 10s));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(transcript->text, "[MIC] text 1 [SYSTEM] text 2 [MIC] text 3 ");
    EXPECT_EQ(log->created, 1);
  }
  EXPECT_EQ(log->alive, 0) << "the model went with the worker";
}

}  // namespace
}  // namespace audio
