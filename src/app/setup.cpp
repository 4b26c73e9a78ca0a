#include "app/setup.h"

namespace app {

void setup_app(platform::App& app) { install_capture_backends(app); }

}  // namespace app
