// The text-ask route: body decoding, and the route task behind the real
// bridge with the real text chat, a fake chat service and a fake webhook.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "assistant/assistant.h"
#include "bridge/bridge_server.h"
#include "bridge/raw_http.h"
#include "bridge/serving_bridge.h"
#include "bridge/route_tasks.h"
#include "bridge/text_ask_input.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_events.h"
#include "fakes/fake_screen.h"
#include "fakes/loopback_server.h"
#include "webhook/notifier.h"

namespace bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ParseTextAskBody, MistypedOrMissingKeysTakeTheirDefaults) {
  struct Case {
    std::string name, body, message;
    size_t history;
    std::string photo;
  };
  const std::vector<Case> cases = {
      {"page's object", R"( {"message":"hi","history":[{"type":"user","content":"hi"},3],
          "photo":"data:image/png;base64,AA"} )",
       "hi", 2, "data:image/png;base64,AA"},
      {"empty body", "", "", 0, ""},
      {"not JSON", "message=hi", "", 0, ""},
      {"an array", R"(["hi"])", "", 0, ""},
      {"trailing characters", R"({"message":"hi"} x)", "", 0, ""},
      {"mistyped values", R"({"message":5,"history":{"a":1},"photo":null})", "", 0, ""},
      {"missing keys", R"({"other":"x"})", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextAskInput in = parse_text_ask_body(c.body);
    EXPECT_EQ(in.message, c.message);
    EXPECT_EQ(in.history.size(), c.history);
    EXPECT_EQ(in.photo, c.photo);
  }
  EXPECT_EQ(parse_text_ask_body(R"({"history":[1,"x",null]})").history,
            (std::vector<Json>{1, "x", nullptr}));
}

class RecordingWebhook {
 public:
  RecordingWebhook() {
    server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back(Json::parse(req.body));
      res.status = 200;
    });
    server_.start();
  }
  std::string url() const { return server_.url("/hook"); }
  // The posts received once the App's notifier has nothing left to send.
  std::vector<Json> posts(const platform::App& app) const {
    app.state<webhook::Notifier>().wait_idle();
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  fakes::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<Json> posts_;
};

class TextAskRouteTest : public ::testing::Test {
 protected:
  TextAskRouteTest() : app_("com.halvix.desktop", events_), routes_(app_), server_(app_, routes_) {
    settings_.env().set("HOME", settings_.root().string());
    app_.manage(std::make_unique<audio::AppState>());
    app_.manage(std::make_unique<assistant::AssistantServices>(assistant::AssistantServices{
        assistant::GroqClient(chat_.base_url()), std::make_unique<fakes::FakeScreen>()}));
    config::Config c;
    c.groq_api_key = "gsk_test";
    c.zapier_webhook_url = webhook_.url();
    EXPECT_TRUE(config::save_config(app_, c).ok());
    chat_.answer("the answer");
  }
  void SetUp() override {
    auto bound = serving_.start(server_);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = *bound;
  }
  void TearDown() override {
    serving_.stop();
    app_.tasks().wait_idle();
    app_.state<webhook::Notifier>().wait_idle();
  }

  testing_http::RawReply post(const std::string& body) {
    testing::internal::CaptureStderr();
    auto reply = testing_http::raw_request(
        port_, "POST /halvix/text-ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    testing::internal::GetCapturedStderr();
    return reply;
  }

  testenv::TempSettings settings_;
  fakes::FakeChatService chat_;
  RecordingWebhook webhook_;
  fakes::FakeEvents events_;
  platform::App app_;
  AppRouteTasks routes_;
  BridgeServer server_;
  uint16_t port_ = 0;
  testing_http::ServingBridge serving_;
};

TEST_F(TextAskRouteTest, AnswersPostsAndEmitsNothing) {
  testing::internal::CaptureStdout();
  auto reply = post(R"({"message":"hello","history":[{"type":"user","content":"hello"}],
                        "photo":"abc"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "the answer");
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=UTF-8");
  // The page's history ends with the message itself: that turn goes once, with the photo.
  Json sent = chat_.last_request();
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][1]["content"][0]["text"], "hello");
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,abc");
  auto posts = webhook_.posts(app_);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["event"], "ai_response");
  EXPECT_EQ(posts[0]["data"], (Json{{"has_photo", true},
                                    {"photo_base64", "abc"},
                                    {"response", "the answer"},
                                    {"source", "text_chat"},
                                    {"user_message", "hello"}}));

  // A body that is not JSON: the empty message, no photo.
  reply = post("not json");
  EXPECT_EQ(reply.status, 200);
  posts = webhook_.posts(app_);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["data"], (Json{{"has_photo", false},
                                    {"photo_base64", ""},
                                    {"response", "the answer"},
                                    {"source", "text_chat"},
                                    {"user_message", ""}}));
  EXPECT_EQ(chat_.last_request()["messages"].size(), 2u);

  chat_.reply(500, "down");
  reply = post(R"({"message":"again"})");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 500);
  posts = webhook_.posts(app_);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["event"], "ai_error");
  EXPECT_EQ(posts[2]["data"],
            (Json{{"error", reply.body}, {"source", "text_chat"}, {"user_message", "again"}}));
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace bridge
