// The setup hook: runs once on the UI thread after the window exists.
#pragma once

#include "platform/app.h"

namespace app {

void setup_app(platform::App& app);

}  // namespace app
