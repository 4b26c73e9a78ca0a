// ask_question through the program's command table.
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "assistant/assistant.h"
#include "config/call_helper.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_screen.h"

namespace {

TEST(AssistantCommands, AskQuestionResolvesWithTheAnswerOrRejectsWithTheError) {
  testenv::TempSettings settings;
  fakes::FakeChatService chat;
  platform::App& app = settings.app();
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<assistant::AssistantServices>(assistant::AssistantServices{
      assistant::GroqClient(chat.base_url()), std::make_unique<fakes::FakeScreen>()}));
  const app::Command* command = app::command_table().find("ask_question");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, app::Mode::kAsync);

  config::Config c;
  c.groq_api_key = "gsk_test";
  c.enable_screenshots = false;
  ASSERT_TRUE(config::save_config(app, c).ok());
  chat.answer("an answer");
  testing::internal::CaptureStdout();
  // The command takes no payload keys: whatever the page sends is ignored.
  testenv::Reply ok = testenv::call(app, "ask_question", nlohmann::json{{"ignored", 1}});
  chat.reply(429, "");
  testenv::Reply failed = testenv::call(app, "ask_question");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.resolved) << ok.error;
  EXPECT_EQ(ok.value, "an answer");
  ASSERT_FALSE(failed.resolved);
  EXPECT_EQ(failed.error,
            "429 Too Many Requests: You have reached your daily usage limit. Please subscribe or "
            "wait until tomorrow.");
  app.tasks().wait_idle();
}

}  // namespace
