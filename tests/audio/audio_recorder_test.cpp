/*
 * Drives recorder starts, stops and transcription with fakes for the microphone, the loopback and
 * the transcriber, whose scripts and logs the tests share. A typical test starts a recording,
 * delivers sample blocks by hand, stops, and passes the recording id from the stop to
 * wait_transcribed before it reads the transcript, because transcription goes on after a stop
 * returns. The transcriber answers with numbered texts, so the expected strings show which blocks
 * ended up where. Gates hold a device open call, and timestamped events and a manual clock check
 * when silence is reported.
 */
#include "audio/audio_recorder.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/silence_watch.h"
#include "audio/test_home.h"
#include "config/config.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_events.h"

namespace audio {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The fakes' state sits behind shared pointers that the tests keep after handing them to a
// recorder, so they can feed and inspect it while it runs. The microphone is mono at 16 kHz, which
// makes a delivery of 48000 samples three seconds of sound.
class AudioRecorderTest : public ::testing::Test {
 protected:
  AudioRecorderTest() {
    input->default_device = fakes::device("d", "Built-in");
    input->config = {1, 16000};
  }

  // Each recorder gets the same input and builds its loopback source on the same script. The
  // factory captures this, so no recorder may outlive the fixture.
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
  // Atomic because the factory that raises it runs on the recorder's loopback thread while the
  // test body reads it.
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
  // Empty output shows that the second start left before any of the start messages; the counters
  // below show that it opened no stream and loaded no model either.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(input->log->open, 1);
  EXPECT_EQ(log->created, 1);

  ::testing::internal::CaptureStdout();
  const StopResult stopped = recorder->stop_capture();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Recording stopped.\n"));
  EXPECT_EQ(loopback_opened, 1) << "one loopback thread, waited for by the stop";
  EXPECT_EQ(input->log->open, 0);
  EXPECT_TRUE(stopped.ended);
  EXPECT_TRUE(recorder->wait_transcribed(stopped.last, 10s));

  // A second stop finds nothing running; it names the same recording.
  ::testing::internal::CaptureStdout();
  const StopResult again = recorder->stop_capture();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Recording stopped.\n"));
  EXPECT_FALSE(again.ended);
  EXPECT_EQ(again.last, stopped.last);
}

TEST_F(AudioRecorderTest, StopEndsTheTranscriptionThreadAfterItsQueue) {
  auto recorder = make();
  ASSERT_TRUE(recorder->start_capture().ok());
  // 48000 samples make one full block, giving text 1. The 20000 that follow do not fill another,
  // so they become text 2 only when the stop flushes them.
  input->log->deliver(std::vector<float>(48000, 0.1f));
  input->log->deliver(std::vector<float>(20000, 0.1f));  // the tail, kept at the end
  // The stop only queues the rest of the work. Reading the transcript without waiting for this
  // recording's id could miss the last texts.
  ASSERT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s));
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(recorder->get_transcript(), "[MIC] text 1 [MIC] text 2 ");

  // A new recording continues the same transcript.
  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  ASSERT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s));
  EXPECT_EQ(recorder->get_transcript(), "[MIC] text 1 [MIC] text 2 [MIC] text 3 ");
  EXPECT_EQ(log->created, 1) << "the second recording reused the loaded model";
}

// A stop names the last start asked before it: a start up to that ticket
// that has not begun by then never does, also when the stop found no
// recorder yet; later tickets and unordered starts record.
TEST_F(AudioRecorderTest, AStopRefusesTheStartsAskedBeforeItThatHadNotBegun) {
  {
    // The stop arrives when there is no recorder to note its ticket, so the state itself has to
    // remember it. The start with ticket 1 is then refused before a recorder is created.
    AppState state;
    (void)stop_recording(state, StopAsked{1, nullptr});
    auto started = start_recording(app, state, 1);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), kStoppedBeforeStart);
    EXPECT_EQ(state.recorder, nullptr);
  }
  auto recorder = make();
  ::testing::internal::CaptureStdout();
  recorder->stop_capture(StopAsked{2, nullptr});
  struct Case {
    StartTicket ticket;
    bool records;
  };
  // With a stop up to ticket 2, tickets 1 and 2 are refused and 3 records. Ticket 0 is below 2 but
  // marks a start without an order, so it records too.
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{0, true}}) {
    SCOPED_TRACE(c.ticket);
    auto started = recorder->start_capture(c.ticket);
    EXPECT_EQ(started.ok(), c.records);
    EXPECT_EQ(recorder->is_recording(), c.records);
    if (!started.ok()) {
      EXPECT_EQ(started.error(), kStoppedBeforeStart);
    }
    // This stop carries no ticket, so it must not refuse anything later: ticket 3 still records
    // after the stops that follow cases 1 and 2.
    recorder->stop_capture();
  }
  ::testing::internal::GetCapturedStdout();
}

// What a Stop hands on is the transcript as it was when the Stop was asked
// and its own recording's blocks, whatever a clear or the next recording
// does after it.
TEST_F(AudioRecorderTest, AStopsTranscriptStaysItsOwn) {
  auto recorder = make();
  {
    // The worker appends to the same text from its own thread, so direct access goes through the
    // transcript's mutex.
    std::lock_guard<std::mutex> lock(recorder->transcript()->mutex);
    recorder->transcript()->text = "[MIC] before ";
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  input->log->deliver(std::vector<float>(48000, 0.1f));
  // Taken before the clear, so it keeps "[MIC] before " and goes on to collect this recording's
  // two blocks, whether they are transcribed before or after the clear.
  std::shared_ptr<StopTranscript> asked = recorder->take_stop_transcript();
  recorder->clear_transcript();
  const StopResult stopped = recorder->stop_capture(StopAsked{0, asked});
  ASSERT_TRUE(stopped.ended);
  // The stop hands back the very object it was given. A fresh copy made here would already lack
  // the text that was cleared.
  EXPECT_EQ(stopped.transcript, asked);

  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  // Waits for the first recording while the second is running, which works because the wait goes
  // by recording id and not by an idle worker.
  ASSERT_TRUE(recorder->wait_transcribed(stopped.last, 10s));
  const StopResult next = recorder->stop_capture();
  ASSERT_TRUE(recorder->wait_transcribed(next.last, 10s));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stop_transcript_text(*stopped.transcript), "[MIC] before [MIC] text 1 [MIC] text 2 ");
  EXPECT_EQ(stop_transcript_text(*next.transcript), "[MIC] text 3 ");
  EXPECT_EQ(recorder->get_transcript(), "[MIC] text 3 ")
      << "the clear kept the first recording's blocks out of the transcript";
}

// A debug file that cannot be written is told once per recording, however
// many segments and stops fail to write it; a write that works tells nothing.
TEST_F(AudioRecorderTest, AnUnwritableDebugFileIsToldOncePerRecording) {
  const auto debug_file = testenv::documents() / "halvix" / "transcript_debug.txt";
  std::filesystem::remove_all(testenv::documents());
  // A directory in the file's place makes opening it for writing fail with "Is a directory",
  // whatever the user's permissions. The entry inside keeps it from being removed as an empty
  // directory.
  std::filesystem::create_directories(debug_file / "in the way");
  auto recorder = make();
  const auto told = [&] { return events.payloads("transcript-debug-error"); };
  for (int recording = 1; recording <= 2; ++recording) {
    SCOPED_TRACE(recording);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder->start_capture().ok());
    // Three blocks and a stop give several failing writes per recording, yet the event count may
    // grow by one only: 1 after the first recording, 2 after the second.
    for (int block = 0; block < 3; ++block) input->log->deliver(std::vector<float>(48000, 0.1f));
    ASSERT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string text = "The transcript's debug copy is not being updated: " +
                             debug_file.string() + ": Is a directory";
    ASSERT_EQ(told().size(), static_cast<size_t>(recording));
    EXPECT_EQ(told().back(), text);
    const std::string line = "⚠️ " + text + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The first and the last match are at the same position only when the line occurs exactly
    // once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  }
  // With the obstacle gone the third recording writes the file, and the count has to stay at the 2
  // from before.
  std::filesystem::remove_all(debug_file);
  ASSERT_TRUE(recorder->start_capture().ok());
  input->log->deliver(std::vector<float>(48000, 0.1f));
  ASSERT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s));
  EXPECT_EQ(told().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(debug_file));
}

// Takes its time over each block and notes how many blocks are being
// transcribed at once and on which threads.
struct SlowedLog {
  std::mutex mutex;
  int loads = 0;
  int busy = 0;
  int most_busy = 0;
  std::set<std::thread::id> threads;
};

class SlowedTranscriber final : public Transcriber {
 public:
  SlowedTranscriber(std::shared_ptr<fakes::TranscriberLog> log, std::shared_ptr<SlowedLog> slowed)
      : inner_(std::move(log)), slowed_(std::move(slowed)) {}
  // Counts itself in, sleeps without the lock, then counts itself out. Holding the lock through
  // the sleep would make calls take turns, and most_busy would stay at 1 even if several workers
  // ran.
  Result<std::string> transcribe(std::span<const float> s, std::string_view tag) override {
    {
      std::lock_guard<std::mutex> lock(slowed_->mutex);
      slowed_->most_busy = std::max(slowed_->most_busy, ++slowed_->busy);
      slowed_->threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard<std::mutex> lock(slowed_->mutex);
      --slowed_->busy;
    }
    return inner_.transcribe(s, tag);
  }

 private:
  fakes::FakeTranscriber inner_;
  std::shared_ptr<SlowedLog> slowed_;
};

// Ten recordings in a row, each stopped while its blocks still wait: one
// worker transcribes them all in order on the model loaded by the first.
TEST_F(AudioRecorderTest, TenStartsWhileTheTranscriptionDrainsShareOneWorkerAndModel) {
  auto slowed = std::make_shared<SlowedLog>();
  // The factory runs once per model load, so counting its calls counts the loads. Each transcriber
  // it makes writes to the same slowed log.
  AudioRecorder recorder(app, backends(), [this, slowed]() -> Result<std::unique_ptr<Transcriber>> {
    {
      std::lock_guard<std::mutex> lock(slowed->mutex);
      ++slowed->loads;
    }
    return std::unique_ptr<Transcriber>(std::make_unique<SlowedTranscriber>(log, slowed));
  });
  ::testing::internal::CaptureStdout();
  RecordingId last = 0;
  std::string expected;
  int block = 0;
  for (int cycle = 0; cycle < 10; ++cycle) {
    ASSERT_TRUE(recorder.start_capture().ok());
    for (int i = 0; i < 3; ++i) {
      input->log->deliver(std::vector<float>(48000, 0.1f));
      expected += "[MIC] text " + std::to_string(++block) + " ";
    }
    last = recorder.stop_capture().last;
  }
  // Each of the 30 blocks sleeps 20 ms, so one worker needs at least 600 ms for them, while the
  // loop above only queues. A wait of 0 ms must therefore find the last recording unfinished.
  EXPECT_FALSE(recorder.wait_transcribed(last, 0ms)) << "the stops did not wait for the drain";
  ASSERT_TRUE(recorder.wait_transcribed(last, 30s));
  ::testing::internal::GetCapturedStdout();
  // Recording ids count up by one from 1, so ten starts end at 10.
  EXPECT_EQ(last, 10u);
  EXPECT_EQ(recorder.get_transcript(), expected);
  std::lock_guard<std::mutex> lock(slowed->mutex);
  EXPECT_EQ(slowed->loads, 1) << "the model is loaded once";
  EXPECT_EQ(log->alive, 1);
  EXPECT_EQ(slowed->most_busy, 1) << "one block at a time";
  EXPECT_EQ(slowed->threads.size(), 1u) << "on one worker thread";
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
    // A microphone that fails to start ends the whole start before the system side is touched.
    EXPECT_EQ(loopback_opened, 0);
    // Nothing was recorded, so the wait has to return at once with success instead of running into
    // its ten seconds.
    EXPECT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s))
        << "an ordinary stop from there";
    recorder.reset();
    EXPECT_EQ(log->alive, 0) << "the recorder took its worker and model with it";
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
    // The 1 is left from the failed microphone in the block above, as a stream that cannot start
    // still counts as built. Opening the microphone here would make it 2.
    EXPECT_EQ(input->log->built, 1) << "no microphone is opened without a model";
  }
}

TEST_F(AudioRecorderTest, StartFailsOnlyWhenNoCaptureSideStarted) {
  struct Case {
    std::string name;
    bool microphone;                          // a default device
    std::optional<std::string> config_error;  // of that device
    std::optional<std::string> system_error;  // of the loopback's endpoint
    std::string error;                        // of the start; empty: it records
  };
  // The first two rows fail on both sides and expect both reasons in one message, also when the
  // microphone exists but has no configuration. The last two let one side work and expect a
  // recording.
  const std::vector<Case> cases = {
      {"no microphone, no system audio", false, std::nullopt, "no default output device",
       "No audio source could be started (microphone: No microphone found; "
       "system audio: no default output device)"},
      {"a microphone without a configuration, no system audio", true, "no configuration",
       "no default output device",
       "No audio source could be started (microphone: no configuration; "
       "system audio: no default output device)"},
      {"the microphone alone", true, std::nullopt, "no default output device", ""},
      {"system audio alone", false, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes outlive each recorder, so every row sets the device and both errors afresh; a
    // value left over from the row before would change the case.
    if (c.microphone) {
      input->default_device = fakes::device("d", "Built-in");
    } else {
      input->default_device.reset();
    }
    input->config_error = c.config_error;
    loopback->endpoint_error = c.system_error;
    auto recorder = make();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto started = recorder->start_capture();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(started.ok()) << started.error();
      EXPECT_TRUE(recorder->is_recording());
      // The success line must appear exactly when the loopback opened: missing for the microphone
      // alone, printed for system audio alone.
      EXPECT_EQ(out.find("✓ System audio capture started") != std::string::npos,
                !c.system_error.has_value());
      ::testing::internal::CaptureStdout();
      recorder->stop_capture();
      ::testing::internal::GetCapturedStdout();
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.error);
      EXPECT_FALSE(recorder->is_recording());
      EXPECT_EQ(out.find("✓ System audio capture started"), std::string::npos);
    }
    EXPECT_EQ(input->log->open, 0);
    // Destroying the recorder ends its worker and frees the model, so the alive count is
    // meaningful only after this.
    recorder.reset();
    EXPECT_EQ(log->alive, 0) << "nothing is left running";
  }
}

// A capture side that hangs while it opens holds up neither a stop nor the
// transcript and flag reads; the stop ends that start, which then fails and
// leaves nothing open.
TEST_F(AudioRecorderTest, StopAndReadsDoNotWaitForAStartThatOpensDevices) {
  for (const char* side : {"microphone", "system audio"}) {
    SCOPED_TRACE(side);
    auto gate = std::make_shared<fakes::Gate>();
    struct OpenOnExit {
      fakes::Gate& gate;
      ~OpenOnExit() { gate.open(); }
    } open_on_exit{*gate};
    // Exactly one side gets the gate and the other opens freely, so each pass shows which side the
    // start is held in.
    input->gate = std::string(side) == "microphone" ? gate : nullptr;
    loopback->gate = input->gate ? nullptr : gate;
    AppState state;
    // The recorder is put in place before the start so that its transcript can hold text for the
    // reads to find.
    state.recorder = make();
    {
      std::lock_guard<std::mutex> lock(state.recorder->transcript()->mutex);
      state.recorder->transcript()->text = "[MIC] earlier ";
    }
    ::testing::internal::CaptureStdout();
    auto start = std::async(std::launch::async, [&] { return start_recording(app, state); });
    // The reads begin only once the start is inside the device call. Without this they could run
    // before the start and prove nothing.
    ASSERT_TRUE(gate->wait_entered());
    // The start stays held until the gate opens: answers now did not wait for it.
    auto reads = std::async(std::launch::async, [&] {
      EXPECT_FALSE(is_recording(state)) << "not recording while the start opens";
      EXPECT_EQ(get_transcript(state), "[MIC] earlier ");
      return stop_recording(state);
    });
    // The gate is still closed here, so reads that waited for the start could not finish and would
    // run out the five seconds.
    ASSERT_EQ(reads.wait_for(5s), std::future_status::ready);
    const StopResult stopped = reads.get();

    gate->open();
    auto started = start.get();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Recording stopped before it started");
    EXPECT_FALSE(is_recording(state));
    EXPECT_EQ(input->log->open, 0);
    EXPECT_EQ(stopped.last, 0u) << "the stop ended a start that never recorded";
    EXPECT_FALSE(stopped.ended);
    // The ended start used up id 1 although the stop reported 0, which is why the next recording
    // below gets id 2.
    EXPECT_TRUE(wait_transcribed(state, 1, 10s)) << "the ended start's queue is done";

    // The next start records as usual.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(start_recording(app, state).ok());
    EXPECT_TRUE(is_recording(state));
    const StopResult next = stop_recording(state);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(next.last, 2u);
    EXPECT_TRUE(next.ended);
    EXPECT_TRUE(wait_transcribed(state, next.last, 10s));
  }
}

// Each side's meter gets silence within 500 ms of its last delivery, and
// not while it delivers.
TEST_F(AudioRecorderTest, EachSidesLevelFallsToSilenceWhenItStopsDelivering) {
  fakes::TimedEvents timed;
  platform::App timed_app("test.halvix", timed);
  AudioRecorder recorder(timed_app, backends(), fakes::fake_transcriber_factory(log));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder.start_capture().ok());
  // 600 ms of sound on both sides, one 10 ms buffer or packet at a time.
  SteadyClock::time_point mic_last;
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard<std::mutex> lock(loopback->mutex);
      // 960 values are 480 stereo frames, 10 ms at 48 kHz. The microphone's 160 mono samples are
      // 10 ms at 16 kHz, so both sides keep the same pace.
      loopback->packets.push_back(std::vector<float>(960, 0.25f));
    }
    input->log->deliver(std::vector<float>(160, 0.25f));
    // Noted after the delivery returns. The silence report must not be earlier than this.
    mic_last = SteadyClock::now();
    std::this_thread::sleep_for(10ms);
  }
  // Longer than the 500 ms allowed for the report, so both sides fall silent before the stop and
  // the report cannot be the stop's doing.
  std::this_thread::sleep_for(700ms);
  recorder.stop_capture();
  ::testing::internal::GetCapturedStdout();
  SteadyClock::time_point system_last;
  {
    std::lock_guard<std::mutex> lock(loopback->mutex);
    // The recorder takes packets on its own thread, so the system side is timed from when the last
    // one was taken, not from when it was pushed.
    system_last = loopback->last_taken;
  }
  struct Side {
    std::string event;
    SteadyClock::time_point last;
  };
  for (const Side& side : {Side{"mic-audio-level", mic_last}, Side{"system-audio-level", system_last}}) {
    SCOPED_TRACE(side.event);
    std::vector<fakes::TimedEvents::Event> silence;
    size_t sound = 0;
    for (const auto& e : timed.named(side.event)) {
      // A level of -60.0 is what the meter is sent for silence. Every other level counts as sound,
      // which the 0.25 samples have to produce while they arrive.
      if (e.payload.get<double>() == -60.0) {
        silence.push_back(e);
      } else {
        ++sound;
      }
    }
    EXPECT_GT(sound, 5u);
    ASSERT_EQ(silence.size(), 1u) << "once, after the sound";
    EXPECT_GE(silence[0].at, side.last);
    EXPECT_LE(silence[0].at - side.last, 500ms);
  }
}

// Counted from the start of the test, the microphone delivers at 200 ms. At 299 ms nothing is
// reported; at 300 ms the system side has been quiet for the full span, while the microphone has
// been quiet for only 100 ms.
TEST(SilenceWatch, EachQuietSideReportsSilenceOnceAfterThreeHundredMilliseconds) {
  fakes::ManualClock clock;
  fakes::FakeEvents events;
  platform::App app("test.halvix", events);
  SilenceWatch watch(app, clock);
  auto silences = [&](const char* event) { return events.payloads(event).size(); };

  clock.advance(200ms);
  watch.delivered(CaptureSide::kMicrophone);
  clock.advance(99ms);
  watch.check();
  EXPECT_EQ(events.events().size(), 0u) << "299 ms without system audio";
  clock.advance(1ms);
  watch.check();
  // A second check in the same quiet spell must add nothing, or the count below would be 2.
  watch.check();
  ASSERT_EQ(silences("system-audio-level"), 1u);
  EXPECT_EQ(silences("mic-audio-level"), 0u);
  EXPECT_EQ(events.payloads("system-audio-level")[0], nlohmann::json(-60.0));

  // The clock is now at 500 ms, exactly 300 ms after the microphone's delivery, so its turn comes
  // here.
  clock.advance(200ms);
  watch.check();
  EXPECT_EQ(silences("mic-audio-level"), 1u);

  // A new delivery starts a new spell.
  watch.delivered(CaptureSide::kSystem);
  clock.advance(299ms);
  watch.check();
  EXPECT_EQ(silences("system-audio-level"), 1u);
  clock.advance(1ms);
  watch.check();
  EXPECT_EQ(silences("system-audio-level"), 2u);
  EXPECT_EQ(silences("mic-audio-level"), 1u);
}

TEST_F(AudioRecorderTest, WithoutAnyMicrophoneTheSystemSideRecordsAlone) {
  input->default_device.reset();
  loopback->packets.push_back(std::vector<float>(96000, 0.2f));  // 1 s of 48 kHz stereo
  auto recorder = make();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder->start_capture().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("No microphone found\n"));
  // Gives the loopback thread up to 500 times 5 ms, 2.5 seconds, to take the packet. Stopping
  // earlier could leave it in the script with nothing to transcribe.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(loopback->mutex);
      if (loopback->packets.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The one-second tail is transcribed at the end.
  ASSERT_TRUE(recorder->wait_transcribed(recorder->stop_capture().last, 10s));
  ASSERT_EQ(log->blocks.size(), 1u);
  EXPECT_EQ(log->blocks[0].first, "SYSTEM");
  // 96000 stereo values are 48000 frames. Mixed to one channel and brought from 48 kHz down to 16
  // kHz, they leave 16000 samples, still one second.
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
    // The saved setting is a name while the stream is opened by id: "Headset" has to lead to "b",
    // not to the default device "d".
    EXPECT_EQ(input->built_on, "b");
    recorder->stop_capture();
  }
  {
    // The system side would work here, yet the start fails. An unreadable list is an error of its
    // own and is not treated like a missing microphone.
    input->list_error = "device list unavailable";
    auto recorder = make();
    auto started = recorder->start_capture();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "device list unavailable");
    EXPECT_FALSE(recorder->is_recording());
  }
  // Puts the saved choice back so that it does not carry over to tests that expect the default
  // device.
  ASSERT_TRUE(config::save_selected_microphone(app, "Default").ok());
}

// Stop and the reads work on a state without a recorder: they answer with id 0, false and an empty
// text, and must not create one on the way.
TEST(RecordingCommands, StopAndIsRecordingBeforeAnyStartCreateNoRecorder) {
  AppState state;
  const StopResult stopped = stop_recording(state);
  EXPECT_FALSE(stopped.ended);
  EXPECT_EQ(stopped.last, 0u);
  EXPECT_FALSE(is_recording(state));
  EXPECT_EQ(get_transcript(state), "");
  EXPECT_EQ(state.recorder, nullptr);
}

TEST_F(AudioRecorderTest, RacingStartsAndStopsDoNotDeadlock) {
  AppState state;
  // Installed beforehand, so all the threads share this recorder and its fakes.
  state.recorder = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // In any round two of the four threads start and two stop, and each thread alternates:
        // threads 0 and 2 start on even rounds, 1 and 3 on odd ones.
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
  // The last call to win the race may have been a start, so one more stop is needed before the
  // flag can be expected to be false.
  EXPECT_TRUE(wait_transcribed(state, stop_recording(state).last, 10s));
  EXPECT_FALSE(is_recording(state));
  // However the 40 starts fell among the stops, they shared the one model that was loaded first.
  EXPECT_EQ(log->created, 1);
}

}  // namespace
}  // namespace audio
