/*
 * Joins the identifier to the user's data home, passing on a failure to find it, and provides the
 * process-wide system clock.
 */
#include "platform/app.h"

#include "platform/clock.h"
#include "platform/folders.h"

namespace platform {

App::App(std::string identifier, EventSink& events)
    : identifier_(std::move(identifier)), events_(events) {}

Result<std::filesystem::path> App::app_data_dir() const {
  auto base = folders::data_home();
  if (!base.ok()) return base;
  return *base / identifier_;
}

const SystemClock& SystemClock::instance() {
  // Built on first use; the language guarantees one initialization even when threads race.
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
