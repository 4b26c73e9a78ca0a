// The input-device command, and the capture sides every recording uses:
// the PulseAudio server's sources and its default sink's monitor.
#include <memory>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "audio/capture_backends.h"
#include "audio/microphone.h"
#include "audio/pulse/audio_pulse.h"

namespace app {

void register_audio_capture_commands(CommandTable& table) {
  table.add("get_input_devices", Mode::kSync, [](CommandCall& call) -> Result<Json> {
    const auto* backends = call.app().try_state<audio::CaptureBackends>();
    if (backends == nullptr || !backends->input) return Json::array();
    return Json(audio::input_device_names(*backends->input));
  });
}

void install_capture_backends(platform::App& app) {
  app.manage(std::make_unique<audio::CaptureBackends>(platform::pulse_capture_backends()));
}

}  // namespace app
