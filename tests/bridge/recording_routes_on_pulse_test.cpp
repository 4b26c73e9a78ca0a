// Stop, then Clear or Start, as callers send them: back to back on one
// keep-alive connection to the real bridge, the recorder capturing from a
// private PulseAudio server, and every thread of the program on one CPU that
// a spinning thread keeps busy. What each Stop hands on is its own
// recording's text, and a Start answered "starting" leaves a recording going.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/app_state.h"
#include "audio/audio.h"
#include "audio/audio_recorder.h"
#include "audio/pulse/audio_pulse.h"
#include "audio/speech_model.h"
#include "audio/test_home.h"
#include "audio/whisper_transcriber.h"
#include "bridge/bridge_server.h"
#include "bridge/raw_http.h"
#include "bridge/route_tasks.h"
#include "bridge/serving_bridge.h"
#include "config/config.h"
#include "fakes/fake_events.h"
#include "fakes/pulse_server.h"
#include "fakes/webhook_receiver.h"
#include "support/bounded_decode.h"
#include "support/whisper_model_writer.h"
#include "webhook/notifier.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One CPU of those the test may use, with a thread spinning on it. The
// threads started inside run_on_it(), and every thread they start, run there
// too; the test's own thread, the caller of the bridge, stays outside.
class OneBusyCore {
 public:
  OneBusyCore() {
    sched_getaffinity(0, sizeof all_, &all_);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all_)) ++cpu;
    CPU_ZERO(&one_);
    CPU_SET(cpu, &one_);
    run_on_it([this] {
      spinner_ = std::jthread([](std::stop_token stop) {
        while (!stop.stop_requested()) {
        }
      });
    });
  }
  ~OneBusyCore() {
    spinner_.request_stop();
    spinner_.join();
  }

  // Runs `start` on the busy CPU; threads inherit their creator's CPUs.
  template <class Start>
  void run_on_it(Start&& start) {
    sched_setaffinity(0, sizeof one_, &one_);
    start();
    sched_setaffinity(0, sizeof all_, &all_);
  }

 private:
  cpu_set_t all_{};
  cpu_set_t one_{};
  std::jthread spinner_;
};

// The texts a LabelledWhisper gave, in order.
struct BlockLog {
  std::mutex mutex;
  std::vector<std::string> texts;  // guarded by mutex

  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
};

// The real whisper path on the tiny model (decode bounded), then a pause per
// block, as on a machine that cannot keep up. A block's text says whether
// its sound was loud or quiet, and its number, so a test knows which
// recording each block came from.
class LabelledWhisper final : public audio::Transcriber {
 public:
  LabelledWhisper(std::unique_ptr<audio::Transcriber> inner, std::chrono::milliseconds pause,
                  std::shared_ptr<BlockLog> log)
      : inner_(std::move(inner)), pause_(pause), log_(std::move(log)) {}
  platform::Result<std::string> transcribe(std::span<const float> samples,
                                           std::string_view tag) override {
    auto text = inner_->transcribe(samples, tag);
    if (!text.ok()) return text;
    std::this_thread::sleep_for(pause_);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    const std::string label = (peak >= 0.5f ? "loud " : "quiet ") + std::to_string(++blocks_);
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->texts.push_back(label);
    return label;
  }

 private:
  std::unique_ptr<audio::Transcriber> inner_;
  const std::chrono::milliseconds pause_;
  std::shared_ptr<BlockLog> log_;
  int blocks_ = 0;
};

// "[MIC] text " for each of `texts`, after `before`.
std::string transcript_of(const std::string& before, const std::vector<std::string>& texts) {
  std::string t = before;
  for (const std::string& text : texts) t += "[MIC] " + text + " ";
  return t;
}

class RecordingRoutesOnPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the busy core: the sound server is not the program.
    server_ = fakes::PulseServer::start("full");
    ASSERT_NE(server_, nullptr);
    const std::filesystem::path dir = server_->dir();
    ASSERT_TRUE(fakes::make_sine(dir / "quiet.wav", 4.0, 48000, 0.2));
    ASSERT_TRUE(fakes::make_sine(dir / "loud.wav", 4.0, 48000, 0.8));
    auto model = audio::model_path();
    ASSERT_TRUE(model.ok()) << model.error();
    model_ = *model;
    ASSERT_TRUE(testmodels::write_whisper_model(model_, testmodels::tiny_shape()).ok());

    app_.manage(std::make_unique<audio::AppState>());
    app_.manage(std::make_unique<audio::CaptureBackends>(
        platform::pulse_capture_backends(server_->options())));
    ASSERT_TRUE(config::save_selected_microphone(app_, "TestMic").ok());
    ASSERT_TRUE(config::save_zapier_webhook_url(app_, webhook_.url()).ok());
    // The bridge's threads start every other thread of the program.
    busy_ = std::make_unique<OneBusyCore>();
    platform::Result<uint16_t> bound = platform::err("not started");
    busy_->run_on_it([&] { bound = serving_.start(server_bridge_); });
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
    fd_ = testing_http::connect_loopback(port_);
    ASSERT_GE(fd_, 0);
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    serving_.stop();
    (void)audio::stop_recording(state());
    EXPECT_TRUE(wait_stops_handed_over(app_, Clock::now() + 120s));
    app_.tasks().wait_idle();
    app_.state<webhook::Notifier>().wait_idle();
    busy_.reset();
  }

  audio::AppState& state() { return *app_.try_state<audio::AppState>(); }

  // A recorder on the server whose blocks each take `pause` more, logged in
  // `log`; its transcript starts as `transcript`.
  void make_labelling_recorder(std::chrono::milliseconds pause, std::shared_ptr<BlockLog> log,
                               const std::string& transcript) {
    const std::filesystem::path model = model_;
    state().recorder = std::make_shared<audio::AudioRecorder>(
        app_, platform::pulse_capture_backends(server_->options()),
        [model, pause, log]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
          auto ctx = audio::load_whisper_model(model);
          if (!ctx.ok()) return std::move(ctx).take_error();
          whisper_full_params p = testmodels::bounded_decode(4);
          p.n_threads = 1;
          return std::unique_ptr<audio::Transcriber>(std::make_unique<LabelledWhisper>(
              audio::make_whisper_transcriber(std::move(*ctx), p), pause, log));
        });
    std::lock_guard<std::mutex> lock(state().recorder->transcript()->mutex);
    state().recorder->transcript()->text = transcript;
  }

  // A new keep-alive connection from here on, as the bridge closes one idle
  // for 5 s (the sound takes 4).
  void reconnect() {
    ::close(fd_);
    fd_ = testing_http::connect_loopback(port_);
    ASSERT_GE(fd_, 0);
  }

  // Records `file` through the bridge on a recorder whose transcript begins
  // "[MIC] earlier " and whose transcription falls behind, then asks for the
  // Stop on a new connection, which the test's next request follows at once.
  void record_then_stop(const std::shared_ptr<BlockLog>& log, const char* file) {
    make_labelling_recorder(1500ms, log, "[MIC] earlier ");
    ASSERT_EQ(get("/halvix/start"), (std::pair<int, std::string>{200, "starting"}));
    play(file);
    reconnect();
    EXPECT_EQ(get("/halvix/stop"), (std::pair<int, std::string>{200, "stopping"}));
  }

  // One request on the keep-alive connection; its reply's status and body.
  std::pair<int, std::string> get(const std::string& path) {
    testing_http::send_all(fd_, request(path, ""));
    const testing_http::RawReply reply = testing_http::read_reply(fd_);
    return {reply.status, reply.body};
  }
  // The same on a connection of its own.
  std::pair<int, std::string> get_anew(const std::string& path) {
    const testing_http::RawReply reply =
        testing_http::raw_request(port_, request(path, "Connection: close\r\n"));
    return {reply.status, reply.body};
  }
  std::string request(const std::string& path, const std::string& headers) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           headers + "\r\n";
  }

  void play(const char* file) { EXPECT_TRUE(server_->play("micfeed", server_->dir() + "/" + file)); }

  // The "recording_stopped" posts' transcripts, once every Stop has handed over.
  std::vector<std::string> stopped_transcripts() {
    EXPECT_TRUE(wait_stops_handed_over(app_, Clock::now() + 120s));
    app_.state<webhook::Notifier>().wait_idle();
    std::vector<std::string> out;
    for (const auto& post : webhook_.posts()) {
      if (post["event"] != "recording_stopped") continue;
      EXPECT_EQ(post["data"]["length"], post["data"]["transcript"].get<std::string>().size());
      out.push_back(post["data"]["transcript"]);
    }
    return out;
  }

  std::unique_ptr<fakes::PulseServer> server_;
  std::filesystem::path model_;
  std::unique_ptr<OneBusyCore> busy_;
  fakes::WebhookReceiver webhook_;
  fakes::FakeEvents events_;
  platform::App app_{"com.halvix.test", events_};
  AppRouteTasks routes_{app_};
  BridgeServer server_bridge_{app_, routes_};
  testing_http::ServingBridge serving_;
  uint16_t port_ = 0;
  int fd_ = -1;
};

// A Clear right behind the Stop empties what the page and the transcript
// route show, not what the Stop hands on: the text before the Stop and the
// blocks transcribed after it.
TEST_F(RecordingRoutesOnPulseTest, StopThenClearHandsOnTheStoppedRecordingsText) {
  auto log = std::make_shared<BlockLog>();
  record_then_stop(log, "quiet.wav");
  EXPECT_EQ(get("/halvix/clear"), (std::pair<int, std::string>{200, "transcript cleared"}));

  const std::vector<std::string> sent = stopped_transcripts();
  const std::vector<std::string> blocks = log->all();
  ASSERT_FALSE(blocks.empty());
  ASSERT_EQ(sent.size(), 1u) << "the Stop's notification was lost";
  EXPECT_EQ(sent[0], transcript_of("[MIC] earlier ", blocks));
  EXPECT_EQ(get_anew("/halvix/transcript"), (std::pair<int, std::string>{200, ""}))
      << "blocks captured before the Clear stay out of the transcript";
}

// A Start right behind the Stop begins a recording whose text the stopped
// one's notification never holds; the next Stop hands on both.
TEST_F(RecordingRoutesOnPulseTest, StopThenStartHandsOnOnlyWhatCameBeforeTheStop) {
  auto log = std::make_shared<BlockLog>();
  record_then_stop(log, "quiet.wav");
  ASSERT_EQ(get("/halvix/start"), (std::pair<int, std::string>{200, "starting"}));
  play("loud.wav");
  reconnect();
  EXPECT_EQ(get("/halvix/stop"), (std::pair<int, std::string>{200, "stopping"}));

  const std::vector<std::string> sent = stopped_transcripts();
  const std::vector<std::string> blocks = log->all();
  std::vector<std::string> quiet;
  std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(quiet),
               [](const std::string& b) { return b.starts_with("quiet"); });
  ASSERT_FALSE(quiet.empty());
  ASSERT_LT(quiet.size(), blocks.size()) << "the second recording gave no text";
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], transcript_of("[MIC] earlier ", quiet));
  EXPECT_EQ(sent[1], transcript_of("[MIC] earlier ", blocks));
}

// Stops and a Start back to back, a hundred rounds on one connection: each
// Start is answered "starting" with a recording going once the Stops before
// it have run, and the page's last word is that it records. A Stop clicked
// twice leaves its second one waiting behind the first when the Start comes.
TEST_F(RecordingRoutesOnPulseTest, EveryStartAfterStopsLeavesARecording) {
  struct Case {
    const char* name;
    int stops;
  };
  ASSERT_EQ(get("/halvix/start"), (std::pair<int, std::string>{200, "starting"}));
  for (const Case c : {Case{"Stop, Start", 1}, Case{"Stop, Stop, Start", 2}}) {
    SCOPED_TRACE(c.name);
    int not_recording = 0;
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < c.stops; ++i) {
        ASSERT_EQ(get("/halvix/stop"), (std::pair<int, std::string>{200, "stopping"}));
      }
      ASSERT_EQ(get("/halvix/start"), (std::pair<int, std::string>{200, "starting"}));
      ASSERT_TRUE(wait_stops_handed_over(app_, Clock::now() + 60s));
      if (!audio::is_recording(state())) ++not_recording;
    }
    EXPECT_EQ(not_recording, 0) << "rounds of 100 that ended without a recording";
    std::string last;
    for (const auto& [name, payload] : events_.events()) {
      if (name == "recording-started" || name == "recording-stopped" ||
          name == "transcript-finishing") {
        last = name;
      }
    }
    EXPECT_EQ(last, "recording-started");
  }
}

}  // namespace
}  // namespace bridge
