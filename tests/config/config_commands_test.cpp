/*
 * Calls the settings commands by name through the program's command table, as the page does, and
 * checks the JSON answers. Most tests use the fixture's call(), which waits for each reply; the
 * lock test uses send() and keeps the futures, because it needs several calls pending at once.
 * Failures are checked from both ends: the text the page receives, and the settings file, which a
 * refused call must leave as it was. The last test inspects the table itself for the mode each
 * command runs in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "call_helper.h"
#include "config/config.h"
#include "support/lock_holder.h"
#include "temp_settings.h"

namespace app {
namespace {

using Json = nlohmann::json;

class ConfigCommandsTest : public ::testing::Test {
 protected:
  // Hides the free function of the same name, hence the qualified call inside. Every call goes to
  // this test's own App.
  testenv::Reply call(const std::string& name, Json payload = Json::object()) {
    return testenv::call(t_.app(), name, std::move(payload));
  }
  testenv::TempSettings t_;
};

TEST_F(ConfigCommandsTest, GettersWithNoFile) {
  struct Case {
    std::string command;
    Json want;
  };
  // Unset texts answer null, with two exceptions: the HubSpot secret answers only whether one is
  // stored, and the microphone answers "Default" where the accessor gives no value.
  std::vector<Case> cases = {
      {"get_api_key", nullptr},
      {"get_custom_prompt", config::builtin_prompt()},
      {"get_groq_model", "meta-llama/llama-4-scout-17b-16e-instruct"},
      {"get_enable_screenshots", true},
      {"get_salesforce_client_id", nullptr},
      {"get_hubspot_client_id", nullptr},
      {"get_hubspot_client_secret", false},
      {"get_zoho_client_id", nullptr},
      {"get_dynamics_tenant_id", nullptr},
      {"get_dynamics_client_id", nullptr},
      {"get_crm_integration_enabled", false},
      {"get_crm_provider", nullptr},
      {"get_crm_object_type", nullptr},
      {"get_crm_mode", "create"},
      {"get_text_size", "1.0"},
      {"get_zapier_webhook_url", nullptr},
      {"get_selected_microphone", "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command);
    // An unknown command name gives an unhandled reply, which is told apart here from a command
    // that ran and was rejected.
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.resolved) << r.error;
    EXPECT_EQ(r.value, c.want);
  }
}

TEST_F(ConfigCommandsTest, SetterThenGetter) {
  struct Case {
    std::string setter;
    Json args;
    std::string getter;
    Json want;
  };
  // The rows run in order on one store. The blank URL row thus removes the "x" saved just before
  // it, and the "Default" row removes the microphone "default".
  std::vector<Case> cases = {
      {"save_api_key", {{"apiKey", " gsk key "}}, "get_api_key", " gsk key "},
      {"save_custom_prompt", {{"prompt", ""}}, "get_custom_prompt", ""},
      {"save_groq_model", {{"model", "m"}}, "get_groq_model", "m"},
      {"save_enable_screenshots", {{"enabled", false}}, "get_enable_screenshots", false},
      {"save_salesforce_client_id", {{"clientId", "sf"}}, "get_salesforce_client_id", "sf"},
      {"save_hubspot_client_id", {{"clientId", "hs"}}, "get_hubspot_client_id", "hs"},
      {"save_hubspot_client_secret", {{"clientSecret", "s"}}, "get_hubspot_client_secret", true},
      {"save_zoho_client_id", {{"clientId", "z"}}, "get_zoho_client_id", "z"},
      {"save_dynamics_tenant_id", {{"tenantId", "t"}}, "get_dynamics_tenant_id", "t"},
      {"save_dynamics_client_id", {{"clientId", "d"}}, "get_dynamics_client_id", "d"},
      {"save_crm_integration_enabled", {{"enabled", true}}, "get_crm_integration_enabled", true},
      {"save_crm_provider", {{"provider", "ZOHO"}}, "get_crm_provider", "ZOHO"},
      {"save_crm_object_type", {{"objectType", "Lead"}}, "get_crm_object_type", "Lead"},
      {"save_crm_mode", {{"mode", "read"}}, "get_crm_mode", "read"},
      {"save_text_size", {{"size", "1.25"}}, "get_text_size", "1.25"},
      {"save_zapier_webhook_url", {{"url", " x "}}, "get_zapier_webhook_url", "x"},
      {"save_zapier_webhook_url", {{"url", "   "}}, "get_zapier_webhook_url", nullptr},
      {"save_selected_microphone", {{"name", "default"}}, "get_selected_microphone", "default"},
      {"save_selected_microphone", {{"name", "Default"}}, "get_selected_microphone", "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter + " " + c.args.dump());
    auto set = call(c.setter, c.args);
    ASSERT_TRUE(set.resolved) << set.error;
    // A setter that succeeds resolves with null.
    EXPECT_EQ(set.value, nullptr);
    auto got = call(c.getter);
    ASSERT_TRUE(got.resolved) << got.error;
    EXPECT_EQ(got.value, c.want);
  }
  // The key reads back exactly through its getter, yet its text does not appear in the settings
  // file.
  EXPECT_EQ(t_.read().find("gsk key"), std::string::npos);
}

TEST_F(ConfigCommandsTest, NullScreenshotsFlagReadsAsTrue) {
  // The key is present but null, which must count as unset and not as false.
  t_.write(R"({"enable_screenshots":null})");
  EXPECT_EQ(call("get_enable_screenshots").value, true);
}

TEST_F(ConfigCommandsTest, SetterRejectsWithTheSaveError) {
  // A regular file in place of the data folder makes the save fail, and the page must receive the
  // system's error text.
  std::ofstream(t_.root() / "file") << "x";
  t_.env().set("XDG_DATA_HOME", (t_.root() / "file").string());
  auto r = call("save_groq_model", {{"model", "m"}});
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.error, "Not a directory (os error 20)");
}

// A pasted 17 MiB prompt would make a file the next start refuses (and then
// sets aside, losing every setting): the command refuses it instead.
TEST_F(ConfigCommandsTest, PromptTooLargeToStoreIsRefusedAndNothingIsLost) {
  // Four settings with values other than their defaults, so a reset of any of them would show
  // below.
  ASSERT_TRUE(call("save_api_key", {{"apiKey", "gsk_kept"}}).resolved);
  ASSERT_TRUE(call("save_custom_prompt", {{"prompt", "short prompt"}}).resolved);
  ASSERT_TRUE(call("save_selected_microphone", {{"name", "USB mic"}}).resolved);
  ASSERT_TRUE(call("save_enable_screenshots", {{"enabled", false}}).resolved);
  const std::string before = t_.read();

  // 17u << 20 is 17825792 bytes for the prompt alone.
  auto r = call("save_custom_prompt", {{"prompt", std::string(17u << 20, 'x')}});
  EXPECT_FALSE(r.resolved);
  // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with these
  // words. The size that follows is left open.
  EXPECT_EQ(r.error.rfind("Settings too large to store: the file would take ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("nothing was saved"), std::string::npos) << r.error;

  EXPECT_EQ(t_.read(), before);
  EXPECT_EQ(call("get_api_key").value, "gsk_kept");
  EXPECT_EQ(call("get_custom_prompt").value, "short prompt");
  EXPECT_EQ(call("get_selected_microphone").value, "USB mic");
  EXPECT_EQ(call("get_enable_screenshots").value, false);
  // No file with ".bad" in its name may appear beside the settings, since that would mean they had
  // been set aside.
  for (const auto& e : std::filesystem::directory_iterator(t_.file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".bad"), std::string::npos) << e.path();
  }
}

TEST_F(ConfigCommandsTest, MistypedArgumentIsRejectedBeforeTheBody) {
  // The text "false" is not taken for the boolean, and the message names both the argument and the
  // command.
  auto r = call("save_enable_screenshots", {{"enabled", "false"}});
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.error,
            "invalid args `enabled` for command `save_enable_screenshots`: invalid type: string "
            "\"false\", expected a boolean");
  // The save never ran: even a first save would have created this file.
  EXPECT_FALSE(std::filesystem::exists(t_.file()));
}

// Another process holds the settings file's lock (a copy of the program
// mid-save, or a stuck holder): each save waits for it on a worker, the
// sending thread (the window's) goes on at once, a read sent meanwhile
// answers at once, and the saves are stored in the order they were sent.
TEST_F(ConfigCommandsTest, AReadAnswersWhileSavesWaitForAnotherProcesssLock) {
  // Gives the later read a known value that differs from both queued modes.
  ASSERT_TRUE(call("save_crm_mode", {{"mode", "read"}}).resolved);
  // Held for 3 s, well beyond the limits checked below, so a call that waits for the lock cannot
  // pass by luck.
  testsupport::LockHolder holder(t_.file().string() + ".lock", std::chrono::milliseconds(3000));

  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  auto webhook = testenv::send(t_.app(), "save_zapier_webhook_url",
                                 Json{{"url", "https://hooks.example.com/a"}});
  auto first = testenv::send(t_.app(), "save_crm_mode", Json{{"mode", "first"}});
  auto second = testenv::send(t_.app(), "save_crm_mode", Json{{"mode", "second"}});
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(500)) << "the sender waited for the lock";

  // Time for the workers to reach the lock, so the read is sent while a save is really waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = Clock::now();
  auto mode = testenv::send(t_.app(), "get_crm_mode");
  ASSERT_EQ(mode.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "the read waited for the other process's lock";
  // Still the old mode, because neither of the queued saves has been stored.
  EXPECT_EQ(mode.get().value, "read");
  // A zero wait only looks at the state. The save still being pending shows that the read was
  // answered while the lock was held.
  EXPECT_EQ(webhook.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::printf("get_crm_mode answered in %lld ms while the save waited\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - asked).count()));

  // get() blocks until the holder lets go and the save is done; it can be called once per future.
  for (auto* save : {&webhook, &first, &second}) {
    const testenv::Reply r = save->get();
    EXPECT_TRUE(r.resolved) << r.error;
  }
  EXPECT_EQ(holder.wait(), 0);
  // "second" was sent last and must win, which fails if the saves overtake each other.
  EXPECT_EQ(call("get_crm_mode").value, "second");
  // The two mode saves that came later must not write back settings read before the webhook URL
  // was stored.
  EXPECT_EQ(call("get_zapier_webhook_url").value, "https://hooks.example.com/a");
}

TEST(ConfigCommandTable, AllSettingsCommandsAreRegistered) {
  int settings = 0;
  for (const auto& c : command_table().commands()) {
    // Both the settings commands and a few others match these prefixes; rfind with position 0
    // again tests the start of the name.
    if (c.name.rfind("get_", 0) == 0 || c.name.rfind("save_", 0) == 0) {
      // Other subsystems' commands that happen to share the prefix.
      const bool rag = c.name == "get_rag_enabled" || c.name == "save_rag_enabled";
      // Skipped before the mode check as well as the count, unlike the RAG pair, which is left out
      // of the count only.
      if (c.name == "get_transcript" || c.name == "get_input_devices") continue;
      if (!rag) ++settings;
      // Off the window's thread: reads each on its own, saves in the order sent.
      EXPECT_EQ(c.mode, c.name[0] == 's' ? Mode::kInOrder : Mode::kAsync) << c.name;
    }
  }
  // 17 getters and 17 setters. Adding a settings command means changing this number.
  EXPECT_EQ(settings, 34);
  for (const char* name : {"check_for_updates", "open_external_link", "open_file_dialog"}) {
    const Command* c = command_table().find(name);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, Mode::kAsync);
  }
}

}  // namespace
}  // namespace app
