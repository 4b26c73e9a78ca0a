// The order the StopLane keeps between the bridge's Stops and the Starts
// that arrive among them.
#include "bridge/stop_lane.h"

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_audio.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Stop A runs (held), Start 1 arrives, Stop B waits, Start 2 arrives, Stop C
// is folded into B: each Start waits for the Stops asked before it, and the
// one run for B and C names Start 2, the last Start before C.
TEST(StopLane, StartsWaitForEarlierStopsAndEachStopNamesTheLastStartBeforeIt) {
  platform::TaskRunner tasks;
  StopLane lane;
  fakes::Gate first_stop;
  std::mutex mutex;
  std::vector<uint64_t> named;  // guarded by mutex: each stop body's `through`
  auto stop = [&](uint64_t through) -> StopLane::Handover {
    {
      std::lock_guard<std::mutex> lock(mutex);
      named.push_back(through);
    }
    first_stop.pass();
    return nullptr;
  };

  lane.request(tasks, stop);
  ASSERT_TRUE(first_stop.wait_entered());
  const StopLane::StartPlace start1 = lane.start_arrived();
  lane.request(tasks, stop);
  const StopLane::StartPlace start2 = lane.start_arrived();
  lane.request(tasks, stop);
  EXPECT_EQ(start1.ticket, 1u);
  EXPECT_EQ(start1.stops_before, 1u);
  EXPECT_EQ(start2.ticket, 2u);
  EXPECT_EQ(start2.stops_before, 2u);

  auto waits = [&](StopLane::StartPlace place) {
    return std::async(std::launch::async, [&lane, place] { lane.wait_stops_before(place); });
  };
  auto waited1 = waits(start1);
  auto waited2 = waits(start2);
  EXPECT_EQ(waited1.wait_for(200ms), std::future_status::timeout) << "Stop A still runs";
  first_stop.open();
  EXPECT_EQ(waited1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited2.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(lane.wait_idle_until(std::chrono::steady_clock::now() + 10s));
  tasks.wait_idle();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(named, (std::vector<uint64_t>{0, 2}));
}

}  // namespace
}  // namespace bridge
