// Runs only inside tests/config/with_secret_service, which gives the test
// its own session bus: "unlocked" with an unlocked keyring, "locked" with
// none that can be used (a store would wait on a prompt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "config/config.h"
#include "platform/secret_store.h"
#include "temp_settings.h"

namespace config {
namespace {

using namespace std::chrono_literals;

bool save_api_key_for_test(const platform::App& app, const std::string& key) {
  return update_config(app, [&](Config& c) -> Result<void> {
    c.groq_api_key = key;
    return platform::ok();
  }).ok();
}

// An unset variable gives an empty string, which matches neither mode, so the tests skip outside
// the wrapper.
std::string mode() {
  const char* m = std::getenv("HALVIX_TEST_SECRET_SERVICE");
  return m != nullptr ? m : "";
}

TEST(SecretService, UnlockedKeyringHoldsTheKey) {
  if (mode() != "unlocked") GTEST_SKIP() << "needs tests/config/with_secret_service unlocked";
  // kKeep leaves the wrapper's bus variables in place; the default would unset them and send the
  // secret to the key file.
  testenv::TempSettings t(testenv::Bus::kKeep);
  ASSERT_TRUE(save_hubspot_client_secret(t.app(), "kept-in-keyring").ok());
  EXPECT_FALSE(std::filesystem::exists(t.key_file()));
  EXPECT_EQ(t.read().find("kept-in-keyring"), std::string::npos);
  EXPECT_EQ(load_hubspot_client_secret(t.app()), "kept-in-keyring");
  // Asks the secret store directly, because a successful load alone wouldn't show where the key is
  // held.
  auto stored = platform::secret_store::lookup("com.halvix.desktop", "config-key", 3s);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_TRUE(stored->has_value());
}

TEST(SecretService, ValuesSavedWhileTheKeyringWasAwayStayReadable) {
  if (mode() != "unlocked") GTEST_SKIP() << "needs tests/config/with_secret_service unlocked";
  testenv::TempSettings t(testenv::Bus::kKeep);
  ASSERT_TRUE(save_api_key_for_test(t.app(), "under-keyring-key"));
  // Copied into strings before the variables are unset, so they can be put back below.
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string runtime = std::getenv("XDG_RUNTIME_DIR");

  // Both variables go, since a D-Bus client without an address can still find the bus through the
  // runtime directory.
  t.env().set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  t.env().set("XDG_RUNTIME_DIR", std::nullopt);
  ASSERT_TRUE(save_hubspot_client_secret(t.app(), "under-file-key").ok());
  EXPECT_TRUE(std::filesystem::exists(t.key_file()));
  // A value saved under the keyring's key reads as absent while the keyring is away. The save
  // above must still leave its stored form in the file, or the reload below couldn't bring it
  // back.
  EXPECT_FALSE(load_config(t.app()).groq_api_key.has_value());

  t.env().set("DBUS_SESSION_BUS_ADDRESS", bus);
  t.env().set("XDG_RUNTIME_DIR", runtime);
  Config c = load_config(t.app());
  EXPECT_EQ(c.groq_api_key, "under-keyring-key");
  EXPECT_EQ(c.hubspot_client_secret, "under-file-key");
}

TEST(SecretService, UnusableKeyringFallsBackToTheKeyFileInTime) {
  if (mode() != "locked") GTEST_SKIP() << "needs tests/config/with_secret_service locked";
  testenv::TempSettings t(testenv::Bus::kKeep);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_hubspot_client_secret(t.app(), "kept-in-file").ok());
  // The bound is on the whole save, including any time spent trying the keyring before the
  // fallback.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(std::filesystem::exists(t.key_file()));
  EXPECT_EQ(load_hubspot_client_secret(t.app()), "kept-in-file");
}

}  // namespace
}  // namespace config
