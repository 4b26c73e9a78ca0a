// Route tasks that answer what the test sets, for the bridge's own tests.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_routes.h"
#include "bridge/bridge_server.h"
#include "bridge/serving_bridge.h"
#include "fakes/fake_events.h"
#include "platform/app.h"
#include "platform/task_runner.h"

namespace bridge {

// Asks answer on a task after `ask_delay` (a chat service that takes its
// time); std::nullopt drops the sender unsent (a task that ended without an
// answer). With `number_answers`, the n-th ask answers "<answer> <n>".
class FakeRoutes final : public BridgeRoutes {
 public:
  explicit FakeRoutes(platform::TaskRunner& tasks) : tasks_(tasks) {}

  std::optional<BridgeAnswer> ask_answer = BridgeAnswer(std::string("the answer"));
  std::chrono::milliseconds ask_delay{0};
  bool number_answers = false;
  BridgeAnswer start_result = BridgeAnswer(std::string());
  platform::Result<void> clear_result;
  BridgeAnswer transcript_text = BridgeAnswer(std::string("[MIC] hello "));

  std::atomic<int> asks_started{0};
  std::atomic<int> asks_done{0};
  std::atomic<int> stops{0};

  void start(AnswerSender done) override { done->set_value(start_result); }
  void stop() override { ++stops; }
  void ask(AnswerSender answer) override {
    const int n = ++asks_started;
    auto result = ask_answer;
    if (number_answers && result && result->ok()) {
      result = BridgeAnswer(**result + " " + std::to_string(n));
    }
    auto delay = ask_delay;
    tasks_.spawn([this, answer = std::move(answer), result, delay]() mutable {
      std::this_thread::sleep_for(delay);
      ++asks_done;
      if (result) answer->set_value(*result);
      answer.reset();
    });
  }
  platform::Result<void> clear() override { return clear_result; }
  platform::Result<std::string> transcript() override { return transcript_text; }

 private:
  platform::TaskRunner& tasks_;
};

// A bridge on a free port of 127.0.0.1 over FakeRoutes, stopped after each test.
class FakeBridgeTest : public ::testing::Test {
 protected:
  FakeBridgeTest() : app_("com.halvix.test", events_), routes_(tasks_), server_(app_, routes_) {}

  void SetUp() override {
    auto bound = serving_.start(server_);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  void TearDown() override {
    serving_.stop();
    tasks_.wait_idle();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  fakes::FakeEvents events_;
  platform::App app_;
  platform::TaskRunner tasks_;
  FakeRoutes routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

}  // namespace bridge
