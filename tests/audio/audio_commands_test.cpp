// The recording, transcript and model commands through the dispatcher, with
// fake capture backends and the real speech-model load from beside the
// executable.
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "audio/app_state.h"
#include "audio/capture_backends.h"
#include "audio/speech_model.h"
#include "audio/test_home.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

using nlohmann::json;

// What one command answered. A failed command leaves value null, which is also what a successful
// start or stop answers; resolved tells the two apart.
struct Reply {
  bool resolved = false;
  json value;
  std::string error;
};

// Wires an App with fake capture backends. The loopback factory fails on purpose, so a recording
// in these tests rests on the fake microphone alone.
class AudioCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every test process writes the same bytes and renames them into place.
    auto path = model_path();
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(testmodels::write_whisper_model(*path, testmodels::tiny_shape()).ok());
  }

  AudioCommandsTest() {
    app.manage(std::make_unique<AppState>());
    input->default_device = fakes::device("d", "Built-in");
    input->config = {1, 16000};
    app.manage(std::make_unique<CaptureBackends>(CaptureBackends{
        input, []() -> platform::Result<std::unique_ptr<LoopbackSource>> {
          return platform::err("no default output device");
        }}));
  }
  // Waits for background tasks while app, events and input still exist, since members are
  // destroyed only after this body.
  ~AudioCommandsTest() override { app.tasks().wait_idle(); }

  // Dispatches a command with an empty payload and blocks until it is answered, so tests read as
  // plain sequences. The callback refers to the local promise, so this must not return before the
  // answer is set; the final get() sees to that.
  Reply call(const std::string& name) {
    std::promise<Reply> done;
    platform::Invocation inv;
    inv.name = name;
    inv.payload = json::object();
    inv.window = &events;
    inv.respond = [&done](platform::Result<json> r) {
      Reply reply;
      reply.resolved = r.ok();
      if (r.ok()) {
        reply.value = *r;
      } else {
        reply.error = r.error();
      }
      done.set_value(reply);
    };
    auto answer = done.get_future();
    EXPECT_TRUE(app::dispatch(app::command_table(), app, std::move(inv))) << name;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return answer.get();
  }

  fakes::FakeEvents events;
  platform::App app{"test.halvix", events};
  std::shared_ptr<fakes::FakeAudioInput> input = std::make_shared<fakes::FakeAudioInput>();
};

// A stop before any start and a start during a recording both answer null, just like calls that do
// something. The fake's count of open streams and is_recording therefore show what really
// happened: 1 while recording, 0 after the stop.
TEST_F(AudioCommandsTest, RecordingRoundTrip) {
  EXPECT_EQ(call("is_recording").value, json(false));
  EXPECT_EQ(call("get_transcript").value, json(""));
  EXPECT_EQ(call("stop_recording").value, json(nullptr));
  EXPECT_EQ(app.try_state<AppState>()->recorder, nullptr) << "no recorder before a start";

  Reply started = call("start_recording");
  ASSERT_TRUE(started.resolved) << started.error;
  EXPECT_EQ(started.value, json(nullptr));
  EXPECT_EQ(call("is_recording").value, json(true));
  EXPECT_EQ(input->log->open, 1);
  EXPECT_EQ(call("start_recording").value, json(nullptr));

  EXPECT_EQ(call("stop_recording").value, json(nullptr));
  EXPECT_EQ(call("is_recording").value, json(false));
  EXPECT_EQ(input->log->open, 0);
  EXPECT_EQ(call("check_model_status").value, json(true));
}

// A microphone that exists but cannot start gives its own error alone. With no microphone at all,
// the start falls through to the system side and the error names both causes.
TEST_F(AudioCommandsTest, FailedStartIsTheCommandsError) {
  struct Case {
    std::string name;
    std::optional<std::string> start_error;  // of the microphone's stream
    bool microphone;                         // a default device
    std::string error;
  };
  // The system side always fails here.
  const std::vector<Case> cases = {
      {"microphone cannot start", "device busy", true, "device busy"},
      {"no capture side", std::nullopt, false,
       "No audio source could be started (microphone: No microphone found; "
       "system audio: no default output device)"},
  };
  // The cases share one fixture and their order matters: the second drops the default device and
  // nothing puts it back, so a case that needs a microphone has to come earlier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input->start_error = c.start_error;
    if (!c.microphone) input->default_device.reset();
    testing::internal::CaptureStderr();
    Reply started = call("start_recording");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started.resolved);
    EXPECT_EQ(started.error, c.error);
    EXPECT_EQ(call("is_recording").value, json(false));
    EXPECT_EQ(call("stop_recording").value, json(nullptr));
  }
}

TEST_F(AudioCommandsTest, TranscriptCommands) {
  const auto debug = testenv::documents() / "halvix" / "transcript_debug.txt";
  std::filesystem::remove_all(testenv::documents());
  EXPECT_EQ(call("open_transcript_debug").value, json("no transcript recorded"));
  EXPECT_EQ(call("clear_transcript").value, json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(debug));

  // An ofstream creates no directories. This write takes effect only if the commands above left
  // the halvix folder in place, although they left no file in it.
  std::ofstream(debug) << "old text";
  EXPECT_EQ(call("clear_transcript").value, json(nullptr));
  // The size also proves that the file was emptied and not removed, since file_size throws for a
  // missing file.
  EXPECT_EQ(std::filesystem::file_size(debug), 0u) << "cleared without a recorder";
}

}  // namespace
}  // namespace audio
