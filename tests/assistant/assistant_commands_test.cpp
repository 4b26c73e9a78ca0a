// ask_question and the text chat's mode through the program's command table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The page opens a record's confirmation only where the chat answered in
// create mode: a send intent turns one read-mode message into create mode.
TEST(AssistantCommands, TextChatModeFollowsTheSettingsAndTheMessage) {
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<std::string> mode;
    const char* message;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"CRM off", false, "read", "Create a contact for John Smith", "default"},
      {"nothing stored", std::nullopt, std::nullopt, "Hello", "default"},
      {"create mode", true, "create", "Who called?", "create"},
      {"mode absent", true, std::nullopt, "Who called?", "create"},
      {"read mode", true, "read", "What is the email of Ada Quillfeather?", "read"},
      {"read mode, send intent", true, "read", "Create a contact for John Smith, john@acme.test",
       "create"},
      {"read mode, intent in capitals", true, "read", "ADD IT to the CRM", "create"},
      {"mode in capitals", true, "READ", "Who called?", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempSettings settings;
    config::Config stored;
    stored.crm_integration_enabled = c.enabled;
    stored.crm_mode = c.mode;
    ASSERT_TRUE(config::save_config(settings.app(), stored).ok());
    testing::internal::CaptureStdout();
    testenv::Reply reply =
        testenv::call(settings.app(), "text_chat_mode", nlohmann::json{{"message", c.message}});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.resolved) << reply.error;
    EXPECT_EQ(reply.value, c.expected);
  }
}

TEST(AssistantCommands, TextChatModeNeedsTheMessage) {
  testenv::TempSettings settings;
  testenv::Reply reply = testenv::call(settings.app(), "text_chat_mode");
  EXPECT_FALSE(reply.resolved);
  EXPECT_NE(reply.error.find("message"), std::string::npos) << reply.error;
}

}  // namespace
