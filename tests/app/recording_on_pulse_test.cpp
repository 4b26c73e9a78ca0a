// A whole recording through the program's command table on a private
// PulseAudio server: the microphone and the played sound both reach the
// transcription thread, which runs a generated speech model (random weights,
// so the text itself means nothing and is not checked).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "audio/app_state.h"
#include "audio/capture_backends.h"
#include "audio/pulse/audio_pulse.h"
#include "audio/speech_model.h"
#include "audio/test_home.h"
#include "config/config.h"
#include "fakes/fake_events.h"
#include "fakes/pulse_server.h"
#include "support/whisper_model_writer.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Sends standard output to a file that the test can read while threads write.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until `line` has been written `times` times.
  bool wait_for(const std::string& line, std::chrono::seconds limit, int times = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string t = text();
      int seen = 0;
      for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++seen;
      if (seen >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

Result<Json> call(platform::App& app, fakes::FakeEvents& window, const std::string& name) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  platform::Invocation inv;
  inv.name = name;
  inv.payload = Json::object();
  inv.window = &window;
  inv.respond = [done](Result<Json> r) { done->set_value(std::move(r)); };
  EXPECT_TRUE(dispatch(command_table(), app, std::move(inv))) << name;
  if (answer.wait_for(60s) != std::future_status::ready) return platform::err("no answer");
  return answer.get();
}

TEST(RecordingOnPulse, BothSidesReachTheTranscriptionThread) {
  auto model = audio::model_path();
  ASSERT_TRUE(model.ok()) << model.error();
  ASSERT_TRUE(testmodels::write_whisper_model(*model, testmodels::tiny_shape()).ok());
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  const std::filesystem::path dir = server->dir();
  // Just over one 3-second block per side: each block costs a full decode
  // of the unbounded random model.
  ASSERT_TRUE(fakes::make_sine(dir / "sine.wav", 1.0, 48000, 0.3));
  ASSERT_TRUE(fakes::make_speech(dir / "speech.wav",
                                 "Thanks for joining. Today we go through the launch plan."));
  ASSERT_GT(fakes::wav_seconds(dir / "speech.wav"), 3.0);

  fakes::FakeEvents events;
  platform::App app("com.halvix.test", events);
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<audio::CaptureBackends>(
      platform::pulse_capture_backends(server->options())));
  ASSERT_TRUE(config::save_selected_microphone(app, "TestMic").ok());

  StdoutToFile out(testenv::home() / "stdout.txt");
  auto started = call(app, events, "start_recording");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, Json());
  std::thread mic([&] { EXPECT_TRUE(server->play("micfeed", dir / "sine.wav")); });
  std::thread speakers([&] { EXPECT_TRUE(server->play("speakers", dir / "speech.wav")); });
  mic.join();
  speakers.join();
  std::this_thread::sleep_for(100ms);
  auto stopped = call(app, events, "stop_recording");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  app.tasks().wait_idle();

  EXPECT_TRUE(out.wait_for("Transcription thread has finished.\n", 150s));
  const std::string text = out.text();
  for (const char* line : {"Transcription thread is running and waiting for audio.\n",
                           "Looking for selected microphone: TestMic\n",
                           "Using microphone device: Ok(\"TestMic\")\n",
                           "✓ Microphone capture started\n",
                           "✓ System audio capture started (Windows native)\n",
                           "Windows loopback capture initialized successfully\n",
                           "Recording stopped.\n", "Windows loopback capture stopped\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  EXPECT_FALSE(events.payloads("mic-audio-level").empty());
  EXPECT_FALSE(events.payloads("system-audio-level").empty());
  // A block of each side was transcribed: whatever the random model says,
  // each run that gives text names its source.
  EXPECT_NE(text.find("[MIC] Transcribed: "), std::string::npos) << text;
  EXPECT_NE(text.find("[SYSTEM] Transcribed: "), std::string::npos) << text;
}

// With the sound server frozen neither side can start: the start answers
// with why, as any failed start does; and a start that is still waiting on
// the server holds up neither Stop nor the transcript.
TEST(RecordingOnPulse, AFrozenServerFailsTheStartAndHoldsUpNothingElse) {
  auto model = audio::model_path();
  ASSERT_TRUE(model.ok()) << model.error();
  ASSERT_TRUE(testmodels::write_whisper_model(*model, testmodels::tiny_shape()).ok());
  auto server = fakes::PulseServer::start("full");
  ASSERT_NE(server, nullptr);
  platform::PulseOptions options = server->options();
  // Long beside what a call takes on a loaded machine under the sanitizers,
  // so a call that waited for the start cannot pass for one that did not.
  options.deadline = 3s;

  fakes::FakeEvents events;
  platform::App app("com.halvix.test", events);
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<audio::CaptureBackends>(platform::pulse_capture_backends(options)));
  StdoutToFile out(testenv::home() / "stdout.txt");
  server->freeze();

  auto started = call(app, events, "start_recording");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "No audio source could be started (microphone: No microphone found; "
            "system audio: Failed to connect to PulseAudio: Timeout)");
  EXPECT_EQ(*call(app, events, "is_recording"), Json(false));

  auto again = std::async(std::launch::async, [&] { return call(app, events, "start_recording"); });
  // Its model is loaded: it now opens the sides.
  ASSERT_TRUE(out.wait_for("Transcription thread is running and waiting for audio.\n", 10s, 2));
  // The start now waits on the frozen server for up to two deadlines; a call
  // that waited for it would come back after it.
  for (const char* name : {"get_transcript", "stop_recording"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(call(app, events, name).ok());
    EXPECT_EQ(again.wait_for(0s), std::future_status::timeout) << "waited for the start";
  }
  EXPECT_FALSE(again.get().ok());
  app.tasks().wait_idle();
}

}  // namespace
}  // namespace app
