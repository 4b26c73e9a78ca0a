// The setup hook: runs once on the UI thread after the window exists.
#pragma once

#include "platform/app.h"

namespace app {

void setup_app(platform::App& app);

// Registers the PulseAudio capture sides as managed state, before any
// command can run (audio_capture_commands.cpp).
void install_capture_backends(platform::App& app);

}  // namespace app
