// What the stop route hands on while the transcription is behind: the
// recorder runs on fake capture sides and the generated speech model (random
// weights) behind a transcriber slowed on purpose; the webhook is a fake on
// 127.0.0.1 and the debug file lands in the test's own Documents folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/app_state.h"
#include "audio/audio.h"
#include "audio/audio_recorder.h"
#include "audio/test_home.h"
#include "support/bounded_decode.h"
#include "support/file_bytes.h"
#include "audio/whisper_transcriber.h"
#include "bridge/route_tasks.h"
#include "config/config.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"
#include "fakes/webhook_receiver.h"
#include "support/whisper_model_writer.h"
#include "webhook/notifier.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The real whisper path on the tiny model (decode bounded), then a pause per
// block as on a machine that cannot keep up. Each block's text is its number,
// so a test can tell which blocks a transcript holds.
class SlowedWhisper final : public audio::Transcriber {
 public:
  SlowedWhisper(std::unique_ptr<audio::Transcriber> inner, std::chrono::milliseconds pause)
      : inner_(std::move(inner)), pause_(pause) {}
  platform::Result<std::string> transcribe(std::span<const float> samples,
                                           std::string_view tag) override {
    auto text = inner_->transcribe(samples, tag);
    if (!text.ok()) return text;
    std::this_thread::sleep_for(pause_);
    return "block " + std::to_string(++blocks_);
  }

 private:
  std::unique_ptr<audio::Transcriber> inner_;
  const std::chrono::milliseconds pause_;
  int blocks_ = 0;
};


using testsupport::read_file;

class StopHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testmodels::write_whisper_model(model_, testmodels::tiny_shape()).ok());
    input_->default_device = fakes::device("d", "Built-in");
    input_->config = {1, 16000};
    app_.manage(std::make_unique<audio::AppState>());
    ASSERT_TRUE(config::save_zapier_webhook_url(app_, receiver_.url()).ok());
  }
  void TearDown() override {
    app_.tasks().wait_idle();
    app_.state<webhook::Notifier>().wait_idle();
  }

  audio::AppState& state() { return *app_.try_state<audio::AppState>(); }

  // A recorder whose every block takes `pause` after its decode.
  void make_recorder(std::chrono::milliseconds pause) {
    const std::filesystem::path model = model_;
    state().recorder = std::make_shared<audio::AudioRecorder>(
        app_,
        audio::CaptureBackends{input_,
                               []() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
                                 return platform::err("no default output device");
                               }},
        [model, pause]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
          auto ctx = audio::load_whisper_model(model);
          if (!ctx.ok()) return std::move(ctx).take_error();
          whisper_full_params p = testmodels::bounded_decode(4);
          p.n_threads = 1;
          return std::unique_ptr<audio::Transcriber>(std::make_unique<SlowedWhisper>(
              audio::make_whisper_transcriber(std::move(*ctx), p), pause));
        });
  }

  // Records `blocks` 3-second blocks of sound on the microphone.
  void record(int blocks) {
    ASSERT_TRUE(audio::start_recording(app_, state()).ok());
    for (int i = 0; i < blocks; ++i) input_->log->deliver(std::vector<float>(48000, 0.1f));
  }

  // Waits up to `limit` for the first event named `name`.
  bool wait_for_event(const char* name, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (!events_.payloads(name).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return !events_.payloads(name).empty();
  }

  // Waits for the stop task's last event.
  bool wait_stopped() { return wait_for_event("recording-stopped", 120s); }

  // The stop's own events, in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_.events()) {
      if (name == "recording-stopped" || name == "transcript-finishing") names.push_back(name);
    }
    return names;
  }

  const std::filesystem::path model_ = testenv::home() / "models" / "tiny-handover.bin";
  const std::filesystem::path debug_file_ =
      testenv::documents() / "halvix" / "transcript_debug.txt";
  std::shared_ptr<fakes::FakeAudioInput> input_ = std::make_shared<fakes::FakeAudioInput>();
  fakes::WebhookReceiver receiver_;
  fakes::FakeEvents events_;
  platform::App app_{"com.halvix.test", events_};
};

// A bound far above what the drain takes here, even on a loaded machine.
constexpr std::chrono::milliseconds kAmpleBound = 120s;

TEST_F(StopHandoverTest, StopHandsOnEveryBlockRecordedBeforeIt) {
  make_recorder(400ms);
  AppRouteTasks routes(app_, kAmpleBound);
  testing::internal::CaptureStdout();
  record(4);
  const auto asked = std::chrono::steady_clock::now();
  routes.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the route's task runs apart";
  ASSERT_TRUE(wait_stopped());
  app_.state<webhook::Notifier>().wait_idle();
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string whole = "[MIC] block 1 [MIC] block 2 [MIC] block 3 [MIC] block 4 ";
  EXPECT_EQ(audio::get_transcript(state()), whole);
  auto posts = receiver_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["event"], "recording_stopped");
  EXPECT_EQ(posts[0]["data"], (Json{{"length", whole.size()}, {"transcript", whole}}));
  EXPECT_THAT(read_file(debug_file_), HasSubstr(" ===\n" + whole + "\n\n"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transcript-finishing", "recording-stopped"}))
      << "the page is told the transcript is being finished";
  EXPECT_THAT(out, ::testing::Not(HasSubstr("incomplete")));
}

TEST_F(StopHandoverTest, TheBoundHandsOverWhatThereIsAndSaysSo) {
  make_recorder(1500ms);
  AppRouteTasks routes(app_, 1000ms);
  testing::internal::CaptureStdout();
  record(4);
  // Stopped once the first block is in: the other three need 4.5 s.
  for (int i = 0; i < 12000 && audio::get_transcript(state()).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  routes.stop();
  ASSERT_TRUE(wait_stopped());
  app_.state<webhook::Notifier>().wait_idle();
  const std::string note =
      "Transcript incomplete: the transcription had not caught up 1 s after Stop; what follows "
      "is added to the transcript later.";
  auto posts = receiver_.posts();
  ASSERT_EQ(posts.size(), 1u);
  const Json& data = posts[0]["data"];
  EXPECT_EQ(data["note"], note);
  EXPECT_EQ(data["transcript"], "[MIC] block 1 ");
  EXPECT_EQ(data["length"], 14);

  // The rest still reaches the transcript and the debug file.
  ASSERT_TRUE(audio::wait_transcribed(state(), 1, 120s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("⚠️ " + note + "\n"));
  const std::string whole = "[MIC] block 1 [MIC] block 2 [MIC] block 3 [MIC] block 4 ";
  EXPECT_EQ(audio::get_transcript(state()), whole);
  EXPECT_THAT(read_file(debug_file_), HasSubstr(" ===\n" + whole + "\n\n"));
  // The last block trailed its audio by about 6 s: the page was shown the
  // lag, and then that it is over.
  const auto lags = events_.payloads("transcription-lag");
  ASSERT_FALSE(lags.empty());
  EXPECT_GE(lags.front().get<long>(), 5);
  EXPECT_EQ(lags.back(), 0);
}

// Nothing transcribed yet when the bound ends: the post still goes, saying
// that the text follows.
TEST_F(StopHandoverTest, CutShortBeforeAnyTextThePostStillGoesWithItsNote) {
  make_recorder(3000ms);
  AppRouteTasks routes(app_, 1000ms);
  testing::internal::CaptureStdout();
  record(2);
  routes.stop();
  ASSERT_TRUE(wait_stopped());
  app_.state<webhook::Notifier>().wait_idle();
  auto posts = receiver_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["data"]["transcript"], "");
  EXPECT_EQ(posts[0]["data"]["length"], 0);
  EXPECT_THAT(posts[0]["data"]["note"].get<std::string>(), HasSubstr("Transcript incomplete"));
  ASSERT_TRUE(audio::wait_transcribed(state(), 1, 120s));
  testing::internal::GetCapturedStdout();
}

// A start while the stopped recording still drains: the stop's late event
// would turn the page's new recording off, so it is not sent; the new
// recording's blocks follow the old ones.
TEST_F(StopHandoverTest, AStartDuringTheDrainKeepsItsRecordingShown) {
  make_recorder(400ms);
  AppRouteTasks routes(app_, kAmpleBound);
  testing::internal::CaptureStdout();
  record(3);
  routes.stop();
  (void)wait_for_event("transcript-finishing", 30s);
  ASSERT_EQ(event_names(), (std::vector<std::string>{"transcript-finishing"}));
  record(1);
  app_.tasks().wait_idle();
  EXPECT_TRUE(audio::is_recording(state()));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transcript-finishing"}));
  app_.state<webhook::Notifier>().wait_idle();
  auto posts = receiver_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["data"]["transcript"], "[MIC] block 1 [MIC] block 2 [MIC] block 3 ");
  ASSERT_TRUE(audio::wait_transcribed(state(), audio::stop_recording(state()).last, 120s));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(audio::get_transcript(state()),
            "[MIC] block 1 [MIC] block 2 [MIC] block 3 [MIC] block 4 ");
}

// A second recording stopped while the first one's handover still waits:
// its capture ends at once, not behind that handover, and each Stop hands
// over its own recording's blocks, in order.
TEST_F(StopHandoverTest, ALaterStopDoesNotWaitBehindAHandover) {
  make_recorder(1000ms);
  AppRouteTasks routes(app_, kAmpleBound);
  testing::internal::CaptureStdout();
  record(3);
  routes.stop();
  ASSERT_TRUE(wait_for_event("transcript-finishing", 30s));
  record(1);
  routes.stop();
  for (int i = 0; i < 20000 && audio::is_recording(state()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(audio::is_recording(state()));
  EXPECT_THAT(audio::get_transcript(state()), ::testing::Not(HasSubstr("block 3")))
      << "the capture ended while the first handover still waited for its last block";
  ASSERT_TRUE(wait_stops_handed_over(app_, std::chrono::steady_clock::now() + kAmpleBound));
  app_.state<webhook::Notifier>().wait_idle();
  testing::internal::GetCapturedStdout();
  auto posts = receiver_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["data"]["transcript"], "[MIC] block 1 [MIC] block 2 [MIC] block 3 ");
  EXPECT_EQ(posts[1]["data"]["transcript"],
            "[MIC] block 1 [MIC] block 2 [MIC] block 3 [MIC] block 4 ");
  EXPECT_EQ(event_names().back(), "recording-stopped");
}

}  // namespace
}  // namespace bridge
