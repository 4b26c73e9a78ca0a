#include "app/setup.h"

namespace app {

void setup_app(platform::App&) {}

}  // namespace app
