#include "app/after_close.h"

#include "bridge/route_tasks.h"
#include "platform/finishing_mark.h"
#include "platform/page_bridge.h"
#include "webhook/notifier.h"

namespace app {

AfterCloseBounds default_after_close_bounds() {
  using namespace std::chrono_literals;
  return {bridge::kStopHandoverBound + 5s, 10s, 10s};
}

std::chrono::milliseconds finishing_bound(AfterCloseBounds bounds) {
  using namespace std::chrono_literals;
  // And a moment for the process to end once the last wait is over.
  return bounds.page_saves + bounds.stops + bounds.webhook + 5s;
}

void mark_finishing(const platform::App& app) {
  if (const auto* bridge = app.try_state<platform::BridgeEndpoint>()) {
    platform::raise_finishing_mark(bridge->port);
  }
}

void hand_on_after_close(platform::App& app, AfterCloseBounds bounds) {
  using Clock = std::chrono::steady_clock;
  bridge::wait_stops_handed_over(app, Clock::now() + bounds.stops);
  // A receiver that never answers holds each post for its 5 s limit; the
  // queue gets this long in all.
  if (auto* notifier = app.try_state<webhook::Notifier>()) {
    notifier->wait_idle_until(Clock::now() + bounds.webhook);
  }
}

}  // namespace app
