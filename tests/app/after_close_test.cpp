// What the process hands on once its window has closed: the Stops under way,
// then the webhook's queue, each only as long as its bound.
#include "app/after_close.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/port_taken.h"
#include "bridge/stop_lane.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/stalled_receiver.h"
#include "fakes/webhook_receiver.h"
#include "platform/page_bridge.h"
#include "webhook/notifier.h"
#include "webhook/webhook.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A Stop whose handover takes `takes` and then queues its notification.
void stop_handing_over_after(platform::App& app, std::chrono::milliseconds takes) {
  app.state<bridge::StopLane>().request(app.tasks(), [&app, takes](uint64_t) {
    return bridge::StopLane::Handover([&app, takes] {
      std::this_thread::sleep_for(takes);
      webhook::send_zapier_webhook(app, "recording_stopped",
                                   Json{{"length", 4}, {"transcript", "all "}});
    });
  });
}

TEST(HandOnAfterClose, AHandoverUnderWayPostsBeforeTheEnd) {
  testenv::TempSettings settings;
  platform::App& app = settings.app();
  fakes::WebhookReceiver receiver;
  ASSERT_TRUE(config::save_zapier_webhook_url(app, receiver.url()).ok());
  // A port no bridge of this process holds; the mark lasts until the test ends.
  constexpr uint16_t kPort = 47913;
  app.manage(std::make_unique<platform::BridgeEndpoint>(platform::BridgeEndpoint{kPort}));
  EXPECT_FALSE(bridge::port_taken(kPort).finishing);

  testing::internal::CaptureStdout();
  stop_handing_over_after(app, 500ms);
  mark_finishing(app);
  hand_on_after_close(app, {10s, 10s});
  testing::internal::GetCapturedStdout();
  auto posts = receiver.posts();
  ASSERT_EQ(posts.size(), 1u) << "the post went out before the process would end";
  EXPECT_EQ(posts[0]["event"], "recording_stopped");
  EXPECT_EQ(posts[0]["data"]["transcript"], "all ");

  // A second start meanwhile is told why the port is taken.
  const bridge::PortTaken taken = bridge::port_taken(kPort);
  EXPECT_TRUE(taken.finishing);
  EXPECT_EQ(taken.heading, "Halvix is still finishing");
  EXPECT_FALSE(bridge::port_taken(kPort + 1).finishing);
  app.tasks().wait_idle();
}

// Neither a handover past its bound nor a receiver that never answers keeps
// the process: each wait ends at its bound.
TEST(HandOnAfterClose, EachWaitEndsAtItsBound) {
  struct Case {
    std::string name;
    std::chrono::milliseconds handover;  // 0: no Stop under way
    AfterCloseBounds bounds;
  };
  const std::vector<Case> cases = {
      {"a receiver that never answers", 0ms, {5s, 1s}},
      {"a handover past its bound", 3000ms, {1s, 5s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempSettings settings;
    platform::App& app = settings.app();
    fakes::StalledReceiver stalled;
    ASSERT_TRUE(config::save_zapier_webhook_url(app, stalled.url("/hook")).ok());
    testing::internal::CaptureStderr();
    if (c.handover > 0ms) {
      stop_handing_over_after(app, c.handover);
    } else {
      // Each of these would hold the queue for its own 5 s limit.
      for (int i = 0; i < 3; ++i) webhook::send_zapier_webhook(app, "ai_response", Json::object());
      ASSERT_EQ(stalled.wait_for(1, 5s).size(), 1u);
    }
    const auto closed = Clock::now();
    hand_on_after_close(app, c.bounds);
    const auto waited = Clock::now() - closed;
    const auto bound = c.handover > 0ms ? c.bounds.stops : c.bounds.webhook;
    EXPECT_GE(waited, bound - 50ms);
    EXPECT_LT(waited, bound + 1500ms);
    stalled.release();
    app.tasks().wait_idle();
    app.state<webhook::Notifier>().wait_idle();
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace app
