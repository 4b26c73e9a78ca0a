/*
 * Saves and loads settings through the config accessors against a temporary settings folder, and
 * checks what comes back. The tests separate three states that are easy to confuse: nothing
 * stored, an empty text stored, and a value removed by a blank one. Most go through a table whose
 * rows share one store, so a row that expects a removal first saves another value. The last tests
 * cover token expiry, saves that must fail, and the exact lines printed for the RAG flag.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "temp_settings.h"

namespace config {
namespace {

// Whole seconds since the epoch, the unit in which the token expiry is compared.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// gtest builds a new fixture for each test, so each starts with its own TempSettings and no stored
// settings.
class AccessorsTest : public ::testing::Test {
 protected:
  testenv::TempSettings t_;
  platform::App& app() { return t_.app(); }
};

TEST(BuiltinPrompt, ThreeParagraphsOfExactLength) {
  const std::string& p = builtin_prompt();
  // The total is the three paragraphs plus two blank-line separators of 2 bytes: 66 + 2 + 816 + 2
  // + 396 = 1282.
  EXPECT_EQ(p.size(), 1282u);
  auto first = p.find("\n\n");
  auto second = p.find("\n\n", first + 2);
  EXPECT_EQ(first, 66u);
  EXPECT_EQ(second - first - 2, 816u);
  EXPECT_EQ(p.size() - second - 2, 396u);
  // First and last position agree, so there is no second placeholder; the next check shows that
  // the one there is stands in the first paragraph.
  EXPECT_EQ(p.find("{}"), p.rfind("{}"));
  EXPECT_EQ(p.substr(0, 66), "Here is the recent audio transcript from the user's computer: \"{}\"");
  EXPECT_NE(p.back(), '\n');
}

TEST_F(AccessorsTest, FallbacksWithNoFile) {
  EXPECT_EQ(load_custom_prompt(app()), builtin_prompt());
  EXPECT_EQ(load_groq_model(app()), "meta-llama/llama-4-scout-17b-16e-instruct");
  EXPECT_EQ(load_crm_mode(app()), "create");
  EXPECT_EQ(load_text_size(app()), "1.0");
  EXPECT_FALSE(load_crm_integration_enabled(app()));
  EXPECT_FALSE(load_selected_microphone(app()).has_value());
  EXPECT_FALSE(load_zapier_webhook_url(app()).has_value());
  EXPECT_FALSE(load_hubspot_client_secret(app()).has_value());
  EXPECT_FALSE(load_crm_provider(app()).has_value());
  SalesforceTokens sf = load_salesforce_tokens(app());
  // True if any of the four is present, so the one check covers them all.
  EXPECT_FALSE(sf.access_token || sf.refresh_token || sf.base_url || sf.expires);
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(t_.file()));
}

// An empty text is a stored value. Only an absent one brings the fallback, so a user can blank the
// prompt on purpose.
TEST_F(AccessorsTest, StoredEmptyTextIsNotReplacedByTheFallback) {
  ASSERT_TRUE(save_custom_prompt(app(), "").ok());
  EXPECT_EQ(load_custom_prompt(app()), "");
  ASSERT_TRUE(save_groq_model(app(), "").ok());
  EXPECT_EQ(load_groq_model(app()), "");
  ASSERT_TRUE(save_hubspot_client_secret(app(), "").ok());
  EXPECT_EQ(load_hubspot_client_secret(app()), "");
}

TEST_F(AccessorsTest, TextSettersStoreUnchanged) {
  using Save = Result<void> (*)(const platform::App&, const std::string&);
  using Load = std::optional<std::string> (*)(const platform::App&);
  // Pairs a setter with its getter as plain function pointers, so one loop can serve every setting
  // of this shape.
  struct Case {
    std::string name;
    Save save;
    Load load;
  };
  std::vector<Case> cases = {
      {"salesforce client id", save_salesforce_client_id, load_salesforce_client_id},
      {"hubspot client id", save_hubspot_client_id, load_hubspot_client_id},
      {"hubspot client secret", save_hubspot_client_secret, load_hubspot_client_secret},
      {"zoho client id", save_zoho_client_id, load_zoho_client_id},
      {"dynamics tenant id", save_dynamics_tenant_id, load_dynamics_tenant_id},
      {"dynamics client id", save_dynamics_client_id, load_dynamics_client_id},
      {"crm provider", save_crm_provider, load_crm_provider},
      {"crm object type", save_crm_object_type, load_crm_object_type},
  };
  // Outer spaces, quotes, a non-ASCII letter and a line break: trimming or faulty escaping would
  // change it.
  const std::string value = "  Value \"é\"\n ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.save(app(), value).ok());
    EXPECT_EQ(c.load(app()), value);
  }
}

TEST_F(AccessorsTest, WebhookUrlIsTrimmedAndBlankRemovesIt) {
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::string> stored;
  };
  // The Unicode case starts with U+3000 and U+00A0 and ends with U+2028 and a tab. All four go,
  // while the space inside the URL stays.
  std::vector<Case> cases = {
      {"three spaces", "   ", std::nullopt},
      {"x between spaces", " x ", "x"},
      {"unicode white space", "\xE3\x80\x80\xC2\xA0https://h.test/a b\xE2\x80\xA8\t", "https://h.test/a b"},
      {"empty", "", std::nullopt},
      {"plain", "https://hooks.test/1", "https://hooks.test/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores a URL first, so that an empty result proves a removal and not merely that nothing was
    // ever saved.
    ASSERT_TRUE(save_zapier_webhook_url(app(), "https://previous.test").ok());
    ASSERT_TRUE(save_zapier_webhook_url(app(), c.in).ok());
    EXPECT_EQ(load_zapier_webhook_url(app()), c.stored);
  }
}

TEST_F(AccessorsTest, MicrophoneDefaultOrBlankRemovesIt) {
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::string> stored;
  };
  // Only the exact word "Default" or a blank name removes the setting. Blankness is judged with
  // Unicode spaces included (U+2003 here), but a kept name is not trimmed, so " Default" is stored
  // as a device name.
  std::vector<Case> cases = {
      {"Default", "Default", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space", " \xE2\x80\x83 ", std::nullopt},
      {"lower case default", "default", "default"},
      {"Default with a leading space", " Default", " Default"},
      {"device name untrimmed", " USB Mic ", " USB Mic "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_selected_microphone(app(), "Previous").ok());
    ASSERT_TRUE(save_selected_microphone(app(), c.in).ok());
    EXPECT_EQ(load_selected_microphone(app()), c.stored);
  }
}

TEST_F(AccessorsTest, TokenExpiryFromLifetime) {
  struct Case {
    std::string name;
    bool salesforce;
    std::optional<int64_t> expires_in;
    // Seconds expected between the time of the save and the stored expiry.
    int64_t offset;
  };
  // A missing lifetime takes the provider's own default, 2 hours or 6 hours. A negative one is
  // accepted and gives an expiry in the past.
  std::vector<Case> cases = {
      {"salesforce default", true, std::nullopt, 7200},
      {"hubspot default", false, std::nullopt, 21600},
      {"negative lifetime", false, -5, -5},
      {"given lifetime", true, 3600, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save reads the clock itself, so the expiry is bracketed. With before 1000, after 1001
    // and a lifetime of 3600, it must lie from 4600 to 4601.
    int64_t before = now_seconds();
    std::optional<int64_t> expires;
    if (c.salesforce) {
      ASSERT_TRUE(save_salesforce_tokens(app(), "acc", "ref", "https://sf.test", c.expires_in).ok());
      auto t = load_salesforce_tokens(app());
      EXPECT_EQ(t.access_token, "acc");
      EXPECT_EQ(t.refresh_token, "ref");
      EXPECT_EQ(t.base_url, "https://sf.test");
      expires = t.expires;
    } else {
      ASSERT_TRUE(save_hubspot_tokens(app(), "", "", c.expires_in).ok());
      auto t = load_hubspot_tokens(app());
      EXPECT_EQ(t.access_token, "");  // present even when empty
      EXPECT_EQ(t.refresh_token, "");
      expires = t.expires;
    }
    int64_t after = now_seconds();
    // Must be fatal, since the next lines dereference the optional.
    ASSERT_TRUE(expires.has_value());
    EXPECT_GE(*expires, before + c.offset);
    EXPECT_LE(*expires, after + c.offset);
  }
}

TEST_F(AccessorsTest, UnrepresentableExpiryFailsWithoutWriting) {
  ASSERT_TRUE(save_groq_model(app(), "kept").ok());
  std::string before = t_.read();
  // The edge is where the lifetime in milliseconds leaves int64_t, whose maximum is
  // 9223372036854775807: 9223372036854776 times 1000 is above it, while 9223372036854775 times
  // 1000, accepted below, still fits.
  for (int64_t bad : {int64_t{9223372036854776}, int64_t{-9223372036854776},
                      std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(save_hubspot_tokens(app(), "a", "r", bad).ok());
    EXPECT_FALSE(save_salesforce_tokens(app(), "a", "r", "u", bad).ok());
  }
  // The file is the same byte for byte, so no refused save wrote even part of its tokens.
  EXPECT_EQ(t_.read(), before);
  EXPECT_TRUE(save_hubspot_tokens(app(), "a", "r", int64_t{9223372036854775}).ok());
}

TEST_F(AccessorsTest, RagFlagPrintsItsLines) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(load_rag_enabled(app()));
  ASSERT_TRUE(save_rag_enabled(app(), true).ok());
  EXPECT_TRUE(load_rag_enabled(app()));
  // The output is compared whole, so wording and order both count. With no file the flag prints as
  // Some(false).
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Config: load_rag_enabled returning: false (from config.rag_enabled: Some(false))\n"
            "Config: save_rag_enabled called with enabled: true, current config.rag_enabled: Some(false)\n"
            "Config: after setting, config.rag_enabled: Some(true)\n"
            "Config: save_config result: Ok(())\n"
            "Config: load_rag_enabled returning: true (from config.rag_enabled: Some(true))\n");

  // A file that exists but lacks the key prints None, though the flag still loads as false.
  t_.write("{}");
  std::ofstream(t_.root() / "file") << "x";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(load_rag_enabled(app()));
  // A regular file stands where a folder is needed, so the save fails with error 20. The save also
  // finds no settings under this path, which is why its first line says Some(false) and not None.
  t_.env().set("XDG_DATA_HOME", (t_.root() / "file").string());
  EXPECT_FALSE(save_rag_enabled(app(), false).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Config: load_rag_enabled returning: false (from config.rag_enabled: None)\n"
            "Config: save_rag_enabled called with enabled: false, current config.rag_enabled: Some(false)\n"
            "Config: after setting, config.rag_enabled: Some(false)\n"
            "Config: save_config result: Err(\"Not a directory (os error 20)\")\n");
}

}  // namespace
}  // namespace config
