/*
 * Runs the get_input_devices command against a fake PulseAudio server, an address without a
 * server, and an App with no capture backends. Each case compares both the JSON answer and the
 * exact standard error text, because several situations share the same empty list and only the
 * error line tells them apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/dispatcher.h"
#include "audio/app_state.h"
#include "audio/capture_backends.h"
#include "audio/pulse/audio_pulse.h"
#include "fakes/fake_events.h"
#include "fakes/pulse_server.h"

namespace app {
namespace {

// get_input_devices through the program's own command table.
Json input_devices(platform::App& app) {
  std::optional<Result<Json>> answer;
  platform::Invocation call;
  call.name = "get_input_devices";
  call.payload = Json::object();
  // Captures a local by reference, which holds only because the command answers before dispatch
  // returns; the check below insists on that.
  call.respond = [&](Result<Json> r) { answer = std::move(r); };
  EXPECT_TRUE(dispatch(command_table(), app, std::move(call)));
  EXPECT_TRUE(answer.has_value()) << "a synchronous command answers at once";
  // A missing or rejected answer becomes a plain string, which equals none of the expected arrays,
  // so the caller's comparison fails too.
  if (!answer || !answer->ok()) return Json("rejected");
  return **answer;
}

TEST(GetInputDevices, ListsTheServersMicrophonesOrNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> profile;  // nullopt: no server listening
    bool backends;                       // capture sides registered
    Json answer;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {"virtual microphone, monitors left out", "full", true, Json{"TestMic"}, ""},
      {"only a monitor", "monitor-only", true, Json::array(), ""},
      {"no server", std::nullopt, true, Json::array(),
       "Error enumerating input devices: Failed to connect to PulseAudio: Connection refused\n"},
      {"no capture sides registered", std::nullopt, false, Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the fake server keeps running until the command has
    // answered.
    std::unique_ptr<fakes::PulseServer> server;
    platform::PulseOptions options;
    // An explicit address for the case without a server; a case with a profile replaces it with
    // the fake server's own options.
    options.server = "unix:/tmp/halvix-no-such-folder/native";
    if (c.profile) {
      server = fakes::PulseServer::start(*c.profile);
      ASSERT_NE(server, nullptr);
      options = server->options();
    }
    // Declared before the App, which is constructed with it, and so destroyed after it.
    fakes::FakeEvents events;
    platform::App app("com.halvix.test", events);
    app.manage(std::make_unique<audio::AppState>());
    if (c.backends) {
      app.manage(std::make_unique<audio::CaptureBackends>(platform::pulse_capture_backends(options)));
    }
    testing::internal::CaptureStderr();
    const Json answer = input_devices(app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error_line);
    EXPECT_EQ(answer, c.answer);
  }
}

}  // namespace
}  // namespace app
