#include "audio/audio_recorder.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/test_home.h"
#include "config/config.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"

namespace audio {
namespace {

using ::testing::HasSubstr;

class AudioRecorderTest : public ::testing::Test {
 protected:
  AudioRecorderTest() {
    input->default_device = fakes::device("d", "Built-in");
    input->config = {1, 16000};
  }

  CaptureBackends backends() {
    return CaptureBackends{input, [this]() -> Result<std::unique_ptr<LoopbackSource>> {
                             ++loopback_opened;
                             return std::unique_ptr<LoopbackSource>(
                                 std::make_unique<fakes::FakeLoopbackSource>(loopback));
                           }};
  }
  std::unique_ptr<AudioRecorder> make() {
    return std::make_unique<AudioRecorder>(app, backends(), fakes::fake_transcriber_factory(log));
  }

  fakes::FakeEvents events;
  platform::App app{"test.halvix", events};
  std::shared_ptr<fakes::FakeAudioInput> input = std::make_shared<fakes::FakeAudioInput>();
  std::shared_ptr<fakes::FakeLoopbackSource::Script> loopback =
      std::make_shared<fakes::FakeLoopbackSource::Script>();
  std::atomic<int> loopback_opened{0};
  std::shared_ptr<fakes::TranscriberLog> log = std::make_shared<fakes::TranscriberLog>();
};

TEST_F(AudioRecorderTest, StartTwiceChangesNothing) {
  auto recorder = make();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder->start_capture().ok());
  const std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(first, HasSubstr("Transcription thread is running and waiting for audio.\n"));
  EXPECT_THAT(first, HasSubstr("✓ System audio capture started (Windows native)\n"));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder->start_capture().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(input->log->open, 1);
  EXPECT_EQ(log->created, 1);

  ::testing::internal::CaptureStdout();
  recorder->stop_capture();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Recording stopped.\n"));
  EXPECT_EQ(loopback_opened, 1) << "one loopback thread, waited for by the stop";
  EXPECT_EQ(input->log->open, 0);
  EXPECT_TRUE(log->wait_ended());
}

TEST_F(AudioRecorderTest, StopEndsTheTranscriptionThreadAfterItsQueue) {
  auto recorder = make();
  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  input->log->deliver(std::vector<float>(20000, 0.1f));  // the tail, kept at the end
  recorder->stop_capture();
  ASSERT_TRUE(log->wait_ended());
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(recorder->get_transcript(), "[MIC] text 1 [MIC] text 2 ");

  // A new recording continues the same transcript.
  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  recorder->stop_capture();
  ASSERT_TRUE(log->wait_ended());
  EXPECT_EQ(recorder->get_transcript(), "[MIC] text 1 [MIC] text 2 [MIC] text 3 ");
}

TEST_F(AudioRecorderTest, FailedStartsLeaveTheFlagFalse) {
  {
    SCOPED_TRACE("microphone cannot start");
    input->start_error = "device busy";
    auto recorder = make();
    auto started = recorder->start_capture();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "device busy");
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_EQ(loopback_opened, 0);
    recorder->stop_capture();  // an ordinary stop from there
    EXPECT_TRUE(log->wait_ended());
    input->start_error.reset();
  }
  {
    SCOPED_TRACE("speech model cannot be loaded");
    AudioRecorder recorder(app, backends(), []() -> Result<std::unique_ptr<Transcriber>> {
      return platform::err("Failed to load Whisper model: Failed to create a new whisper context.");
    });
    auto started = recorder.start_capture();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Failed to load Whisper model: Failed to create a new whisper context.");
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_EQ(input->log->built, 1) << "no microphone is opened without a model";
  }
}

TEST_F(AudioRecorderTest, WithoutAnyMicrophoneTheSystemSideRecordsAlone) {
  input->default_device.reset();
  loopback->packets.push_back(std::vector<float>(96000, 0.2f));  // 1 s of 48 kHz stereo
  auto recorder = make();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder->start_capture().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("No microphone found\n"));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(loopback->mutex);
      if (loopback->packets.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  recorder->stop_capture();  // the one-second tail is transcribed at the end
  ASSERT_TRUE(log->wait_ended());
  ASSERT_EQ(log->blocks.size(), 1u);
  EXPECT_EQ(log->blocks[0].first, "SYSTEM");
  EXPECT_EQ(log->blocks[0].second.size(), 16000u);
}

TEST_F(AudioRecorderTest, SavedMicrophoneIsChosenAndAnUnreadableListFailsTheStart) {
  ASSERT_TRUE(config::save_selected_microphone(app, "Headset").ok());
  input->devices = {fakes::device("a", "USB Mic"), fakes::device("b", "Headset")};
  {
    auto recorder = make();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(recorder->start_capture().ok());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Looking for selected microphone: Headset\n"));
    EXPECT_EQ(input->built_on, "b");
    recorder->stop_capture();
  }
  {
    input->list_error = "device list unavailable";
    auto recorder = make();
    auto started = recorder->start_capture();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "device list unavailable");
    EXPECT_FALSE(recorder->is_recording());
  }
  ASSERT_TRUE(config::save_selected_microphone(app, "Default").ok());
}

TEST(RecordingCommands, StopAndIsRecordingBeforeAnyStartCreateNoRecorder) {
  AppState state;
  stop_recording(state);
  EXPECT_FALSE(is_recording(state));
  EXPECT_EQ(get_transcript(state), "");
  EXPECT_EQ(state.recorder, nullptr);
}

TEST_F(AudioRecorderTest, RacingStartsAndStopsDoNotDeadlock) {
  AppState state;
  state.recorder = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 2 == 0) {
          (void)start_recording(app, state);
        } else {
          stop_recording(state);
        }
        (void)is_recording(state);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop_recording(state);
  EXPECT_FALSE(is_recording(state));
  EXPECT_TRUE(log->wait_ended());
}

}  // namespace
}  // namespace audio
