// ask_question and the text chat's mode through the program's command table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "assistant/assistant.h"
#include "assistant/text_chat.h"
#include "config/call_helper.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_screen.h"

namespace {

// Drives one success and one failure through the same registered command. The fake chat service
// stands behind the client by way of its base URL, so the reply set just before each call decides
// how that call ends.
TEST(AssistantCommands, AskQuestionResolvesWithTheAnswerOrRejectsWithTheError) {
  testenv::TempSettings settings;
  fakes::FakeChatService chat;
  platform::App& app = settings.app();
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<assistant::AssistantServices>(assistant::AssistantServices{
      assistant::GroqClient(chat.base_url()), std::make_unique<fakes::FakeScreen>()}));
  const app::Command* command = app::command_table().find("ask_question");
  ASSERT_NE(command, nullptr);
  // Finding the entry first pins its mode as well: the command has to be registered as
  // asynchronous, which a plain call through the helper would not show.
  EXPECT_EQ(command->mode, app::Mode::kAsync);

  config::Config c;
  c.groq_api_key = "gsk_test";
  c.enable_screenshots = false;
  ASSERT_TRUE(config::save_config(app, c).ok());
  chat.answer("an answer");
  testing::internal::CaptureStdout();
  // The command takes no payload keys: whatever the page sends is ignored.
  testenv::Reply ok = testenv::call(app, "ask_question", nlohmann::json{{"ignored", 1}});
  // The 429 body is empty, yet a full sentence is expected below: the text for this status is
  // fixed and does not come from the reply.
  chat.reply(429, "");
  testenv::Reply failed = testenv::call(app, "ask_question");
  // Capture ends before the assertions. A failing ASSERT returns from the test at once, which
  // would leave stdout captured, and gtest prints its failures to stdout.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.resolved) << ok.error;
  EXPECT_EQ(ok.value, "an answer");
  ASSERT_FALSE(failed.resolved);
  EXPECT_EQ(failed.error,
            "429 Too Many Requests: You have reached your daily usage limit. Please subscribe or "
            "wait until tomorrow.");
  // Locals are destroyed in reverse order, so the chat service goes before the settings that own
  // the app. Waiting here keeps a task from still using the service by then.
  app.tasks().wait_idle();
}

// The page opens a record's confirmation only where the chat answered in
// create mode: a send intent turns one read-mode message into create mode.
TEST(AssistantCommands, TextChatModeFollowsTheSettingsAndTheMessage) {
  // An empty optional leaves that setting unset in the stored config, which is a different case
  // from storing false or some other mode.
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<std::string> mode;
    const char* message;
    const char* expected;
  };
  // The stored mode is compared exactly, so "READ" gives "default", while the intent in a message
  // is found in capitals too: "ADD IT to the CRM" turns read into create. With the CRM on and no
  // mode stored the result is "create"; with the CRM off, even a send intent stays at "default".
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
    // Fresh settings for each case, so an unset field cannot pick up what the case before it
    // stored.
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

// Records created one after another in one conversation: once the page has
// sent a record, the conversation still holds it, but the next request is
// extracted by the chat service; "send it" after an answer still takes that
// answer's record, with no request.
TEST(AssistantCommands, ARecordTheChatHasSentIsNotItsAnswerAgain) {
  // One history runs through the whole test, and the number of requests the fake service has seen
  // tells whether an answer came from it or from a record already in the conversation.
  testenv::TempSettings settings;
  fakes::FakeChatService chat;
  platform::App& app = settings.app();
  app.manage(std::make_unique<assistant::AssistantServices>(assistant::AssistantServices{
      assistant::GroqClient(chat.base_url()), std::make_unique<fakes::FakeScreen>()}));
  config::Config c;
  c.groq_api_key = "gsk_test";
  c.crm_integration_enabled = true;
  c.crm_provider = "HUBSPOT";
  c.crm_object_type = "Contact";
  ASSERT_TRUE(config::save_config(app, c).ok());
  using Json = nlohmann::json;
  const std::string john = R"({"firstname": "John", "lastname": "Smith", "email": "john@a.com"})";
  const std::string jane = R"({"firstname": "Jane", "lastname": "Doe", "email": "jane@b.com"})";
  auto turn = [](const char* type, const std::string& content) {
    return Json{{"type", type}, {"content", content}};
  };
  std::vector<Json> history;
  // The user's message joins the history before the call, so the history passed in already ends
  // with the current question. The answer is appended afterwards, which is how a later "send it"
  // can find its record.
  auto ask = [&](const std::string& message) {
    history.push_back(turn("user", message));
    testing::internal::CaptureStderr();
    auto answer = assistant::ask_text_question(app, message, history, "");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.ok()) << answer.error();
    std::string text = answer.ok() ? *answer : "";
    history.push_back(turn("ai", text));
    return text;
  };
  // Reports the record as a parsed value, not as the text of the answer, so the match cannot
  // depend on spacing or key order.
  auto sent = [&](const std::string& record) {
    testenv::Reply reply =
        testenv::call(app, "text_chat_record_sent", Json{{"record", Json::parse(record)}});
    EXPECT_TRUE(reply.resolved) << reply.error;
  };

  chat.answer(john);
  EXPECT_EQ(ask("Add John Smith, john@a.com"), john);
  // The record comes back re-serialised: compact and with sorted keys, so "email" now stands
  // before "firstname". The count staying at 1 shows that no second request was made.
  EXPECT_EQ(ask("send it"), Json::parse(john).dump());
  EXPECT_EQ(chat.seen().size(), 1u);
  sent(john);

  chat.answer(jane);
  // John's record is still in the history, twice by now, so without the report above it could be
  // taken as the answer here. The count going to 2 shows that the service was asked.
  EXPECT_EQ(ask("Now Jane Doe, jane@b.com"), jane);
  ASSERT_EQ(chat.seen().size(), 2u);
  EXPECT_NE(chat.last_request().dump().find("Now Jane Doe"), std::string::npos);
  EXPECT_EQ(ask("send it"), Json::parse(jane).dump());
  EXPECT_EQ(chat.seen().size(), 2u);
  sent(jane);

  // Both sent: the next request goes to the chat service, whatever it says.
  chat.answer("Who should I add?");
  // The same words that took a record twice before now reach the service, because neither record
  // in the history is still unsent.
  EXPECT_EQ(ask("send it"), "Who should I add?");
  EXPECT_EQ(chat.seen().size(), 3u);

  // Without a payload there is no record to note, and the command rejects.
  EXPECT_FALSE(testenv::call(app, "text_chat_record_sent").resolved);
}

TEST(AssistantCommands, TextChatModeNeedsTheMessage) {
  testenv::TempSettings settings;
  testenv::Reply reply = testenv::call(settings.app(), "text_chat_mode");
  EXPECT_FALSE(reply.resolved);
  EXPECT_NE(reply.error.find("message"), std::string::npos) << reply.error;
}

}  // namespace
