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

std::string mode() {
  const char* m = std::getenv("HALVIX_TEST_SECRET_SERVICE");
  return m != nullptr ? m : "";
}

TEST(SecretService, UnlockedKeyringHoldsTheKey) {
  if (mode() != "unlocked") GTEST_SKIP() << "needs tests/config/with_secret_service unlocked";
  testenv::TempSettings t(testenv::Bus::kKeep);
  ASSERT_TRUE(save_hubspot_client_secret(t.app(), "kept-in-keyring").ok());
  EXPECT_FALSE(std::filesystem::exists(t.key_file()));
  EXPECT_EQ(t.read().find("kept-in-keyring"), std::string::npos);
  EXPECT_EQ(load_hubspot_client_secret(t.app()), "kept-in-keyring");
  auto stored = platform::secret_store::lookup("com.halvix.desktop", "config-key", 3s);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_TRUE(stored->has_value());
}

TEST(SecretService, UnusableKeyringFallsBackToTheKeyFileInTime) {
  if (mode() != "locked") GTEST_SKIP() << "needs tests/config/with_secret_service locked";
  testenv::TempSettings t(testenv::Bus::kKeep);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_hubspot_client_secret(t.app(), "kept-in-file").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(std::filesystem::exists(t.key_file()));
  EXPECT_EQ(load_hubspot_client_secret(t.app()), "kept-in-file");
}

}  // namespace
}  // namespace config
