/*
 * Runs whole sign-ins through crm_authorize, with a local token server and a fake browser standing
 * in for the provider, and checks the returned tokens, the stderr messages and what reaches the
 * stored settings. A test first prepares environment variables, a client ID or stored tokens, then
 * passes crm_authorize a FakeBrowser whose function turns the state into a redirect path. The
 * fixture shares one callback port between the code under test and that browser, and keeps the
 * body of the latest token request. Stored tokens that are still usable end the call early, so
 * several tests count opened pages to tell the two paths apart.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "crm/crm.h"
#include "crm/oauth_flow.h"
#include "crm_test_support.h"
#include "fakes/loopback_server.h"

namespace crm {
namespace {

using testing::FakeBrowser;

// Wall-clock seconds since the epoch, the unit in which the token expiry fields of the settings
// are set and compared here.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets up the token endpoint and the callback port before each test. app_, env_ and root_ come
// from the base fixture. Endpoints and client IDs are left to the tests, because some of them
// check what happens when these are absent.
class SignInTest : public testing::CrmTest {
 protected:
  void SetUp() override {
    // The handler is registered before the server starts. It keeps the raw form body, so a test
    // can see which client_secret was really sent, and it gives the same answer to every request,
    // whatever the code.
    token_.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      token_form_ = req.body;
      res.set_content(R"({"access_token":"new-access-token","refresh_token":"new-refresh",)"
                      R"("instance_url":"https://sf.example.test","expires_in":1800})",
                      "application/json");
    });
    token_.start();
    // The same number goes to crm_authorize through LOOPBACK_PORT and to each FakeBrowser through
    // port_. If the two differed, the redirect would not reach the listener.
    port_ = testing::free_port();
    env_.set("LOOPBACK_PORT", std::to_string(port_));
  }
  // Applies a change to the stored settings and fails if they can't be updated. ASSERT_TRUE needs
  // a function returning void, and on failure it leaves only this helper, not the calling test.
  void set_config(const std::function<void(config::Config&)>& change) {
    ASSERT_TRUE(config::update_config(app_, [&](config::Config& c) -> Result<void> {
                  change(c);
                  return platform::ok();
                }).ok());
  }
  // Sets neither a client ID nor HS_CLIENT_SECRET: each HubSpot test stores the ID itself and
  // chooses whether the secret comes from the environment, from the .env file or from nowhere.
  void hubspot_endpoints() {
    env_.set("HS_SCOPES", "crm.objects.contacts.read");
    env_.set("HS_AUTH_URL", "https://auth.example.test/authorize");
    env_.set("HS_TOKEN_URL", token_.url("/token"));
  }
  // Unlike the HubSpot helper this also stores the client ID, so a Zoho sign-in can follow
  // directly.
  void zoho_endpoints() {
    env_.set("ZOHO_SCOPES", "ZohoCRM.modules.ALL");
    env_.set("ZOHO_AUTH_URL", "https://auth.example.test/authorize");
    env_.set("ZOHO_TOKEN_URL", token_.url("/token"));
    env_.set("ZOHO_API_BASE_URL", "https://zoho.example.test");
    ASSERT_TRUE(config::save_zoho_client_id(app_, "zoho-client").ok());
  }
  // The executable's folder holds none, so the sign-in finds this one.
  void write_env_file(const std::string& text) {
    // Truncation replaces the earlier text entirely, and the temporary stream closes at the end of
    // the statement, so the file is complete before the next sign-in reads it.
    std::ofstream(root_ / "work" / ".env", std::ios::trunc) << text;
  }
  SignInOptions options(FakeBrowser& browser) {
    SignInOptions o;
    o.open_browser = browser.opener();
    // An upper limit for sign-ins that do get a redirect. Tests that expect none shorten it, since
    // they would wait all of it.
    o.callback_wait = std::chrono::seconds(20);
    return o;
  }

  fakes::LoopbackServer token_;
  // Body of the latest token request; empty until a sign-in gets as far as asking for tokens.
  std::string token_form_;
  int port_ = 0;
};

// Redirect of a user who agrees: it returns the state it was given, with a fixed code.
std::string right_code(const std::string& state) {
  return "/oauth/callback?state=" + state + "&code=c";
}

// The rows pin the limits of reuse: a token of more than ten bytes, a base URL and an expiry later
// than now. Eleven bytes with 100 seconds left are used; ten bytes, or an expiry of now plus 0,
// are not. A refused token leads to a new sign-in.
TEST_F(SignInTest, StoredSalesforceTokensAreUsedOnlyWhileUsable) {
  ASSERT_TRUE(config::save_salesforce_client_id(app_, "sf-client").ok());
  struct Case {
    const char* name;
    std::optional<std::string> access;
    std::optional<std::string> base;
    int64_t expires_from_now;
    bool used;
  };
  const std::vector<Case> cases = {
      {"eleven bytes, future", "12345678901", "https://sf", 100, true},
      {"ten bytes", "1234567890", "https://sf", 100, false},
      {"empty", "", "https://sf", 100, false},
      {"expires now", "12345678901", "https://sf", 0, false},
      {"no base url", "12345678901", std::nullopt, 100, false},
      {"no access token", std::nullopt, "https://sf", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config([&](config::Config& cfg) {
      cfg.salesforce_access_token = c.access;
      // Cleared for each row, so the row that is used also shows that a missing refresh token does
      // not prevent reuse and comes back as an empty string.
      cfg.salesforce_refresh_token.reset();
      cfg.salesforce_base_url = c.base;
      // Reckoned anew for each row, so time spent on earlier rows does not eat into the 100
      // seconds.
      cfg.salesforce_token_expires = now_seconds() + c.expires_from_now;
    });
    FakeBrowser browser(port_, right_code);
    ::testing::internal::CaptureStderr();
    auto r = crm_authorize(app_, "SALESFORCE", options(browser));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.used) {
      ASSERT_TRUE(r.ok()) << r.error();
      // expires_in is null for a token taken from the settings; the time left appears just in the
      // stderr message checked below.
      EXPECT_EQ(to_json(*r).dump(),
                R"({"access_token":"12345678901","refresh_token":"","base_url":"https://sf","expires_in":null})");
      EXPECT_TRUE(browser.opened().empty());
      EXPECT_NE(err.find("✅ Using cached Salesforce token (expires in "), std::string::npos);
    } else {
      // With no SF_SCOPES the sign-in that follows stops at once.
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests for a prefix, because the path that follows depends on the
      // test's folder.
      EXPECT_EQ(r.error().rfind("Set SF_SCOPES in .env file (checked at: ", 0), 0u) << r.error();
    }
    EXPECT_NE(err.find("🔍 Checking for cached Salesforce tokens..."), std::string::npos);
    // An empty token has to be left out, since find("") succeeds at position 0 and the check would
    // fail for no reason.
    if (c.access && !c.access->empty()) {
      EXPECT_EQ(err.find(*c.access), std::string::npos);
    }
  }
}

// No base URL or client ID is stored here either, so an access token with a future expiry is
// enough for HubSpot.
TEST_F(SignInTest, StoredHubspotTokensNeedNoRefreshToken) {
  set_config([&](config::Config& cfg) {
    cfg.hubspot_access_token = "hubspot-access";
    cfg.hubspot_token_expires = now_seconds() + 600;
  });
  auto r = crm_authorize(app_, "HUBSPOT");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->refresh_token, "");
  EXPECT_EQ(r->base_url, "https://api.hubapi.com");
  EXPECT_FALSE(r->expires_in.has_value());
  // The stored tokens stay the same and just the environment changes, so the second result shows
  // that the base URL is looked up at each call.
  env_.set("HS_API_BASE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(crm_authorize(app_, "HUBSPOT")->base_url, "http://127.0.0.1:1");
}

// Provider names are case-sensitive: "salesforce" is unknown while "SALESFORCE" is accepted
// elsewhere. For a known provider with no stored tokens, the missing client ID is the error
// reported.
TEST_F(SignInTest, ProviderAndClientIdErrors) {
  EXPECT_EQ(crm_authorize(app_, "salesforce").error(), "Unknown provider");
  EXPECT_EQ(crm_authorize(app_, "ZOHO").error(), "Zoho client ID not set in config");
  EXPECT_EQ(crm_authorize(app_, "DYNAMICS").error(), "Dynamics client ID not set in config");
}

TEST_F(SignInTest, HubspotSignInStoresTheEnvironmentSecretAndTheTokens) {
  hubspot_endpoints();
  env_.set("HS_CLIENT_SECRET", "env-secret");
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-client").ok());
  FakeBrowser browser(port_, right_code);
  // Taken before the sign-in so that the stored expiry can be bracketed: at least this time plus
  // the server's 1800 seconds, and at most the time after the call plus 1800.
  int64_t before = now_seconds();
  ::testing::internal::CaptureStderr();
  auto r = crm_authorize(app_, "HUBSPOT", options(browser));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->access_token, "new-access-token");
  EXPECT_EQ(config::load_hubspot_client_secret(app_), "env-secret");
  auto stored = config::load_hubspot_tokens(app_);
  EXPECT_EQ(stored.access_token, "new-access-token");
  EXPECT_EQ(stored.refresh_token, "new-refresh");
  ASSERT_TRUE(stored.expires.has_value());
  EXPECT_GE(*stored.expires, before + 1800);
  EXPECT_LE(*stored.expires, now_seconds() + 1800);
  EXPECT_NE(token_form_.find("client_secret=env-secret"), std::string::npos);
  EXPECT_NE(err.find("✅ Saved HubSpot client_secret to config"), std::string::npos);
  EXPECT_NE(err.find("✅ Saved HubSpot tokens to config"), std::string::npos);
  // The messages may say that the secret and tokens were saved, but must not contain their values.
  EXPECT_EQ(err.find("env-secret"), std::string::npos);
  EXPECT_EQ(err.find("new-access-token"), std::string::npos);
}

// A missing secret is a warning and not an error: the sign-in succeeds and its tokens are stored,
// while the stored secret stays unset instead of becoming an empty string.
TEST_F(SignInTest, HubspotSignInWithoutASecretWarnsAndStillStoresTokens) {
  hubspot_endpoints();
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-client").ok());
  FakeBrowser browser(port_, right_code);
  ::testing::internal::CaptureStderr();
  auto r = crm_authorize(app_, "HUBSPOT", options(browser));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("⚠️ Warning: No HubSpot client_secret available - token refresh will fail. "
                     "Please set HS_CLIENT_SECRET in .env file."),
            std::string::npos);
  EXPECT_FALSE(config::load_hubspot_client_secret(app_).has_value());
  EXPECT_EQ(config::load_hubspot_tokens(app_).access_token, "new-access-token");
}

TEST_F(SignInTest, ASalesforceSignInIsStoredAndServesTheNextCall) {
  env_.set("SF_SCOPES", "api refresh_token");
  env_.set("SF_AUTH_URL", "https://auth.example.test/authorize");
  env_.set("SF_TOKEN_URL", token_.url("/token"));
  ASSERT_TRUE(config::save_salesforce_client_id(app_, "sf-client").ok());
  FakeBrowser browser(port_, right_code);
  int64_t before = now_seconds();
  ::testing::internal::CaptureStderr();
  auto first = crm_authorize(app_, "SALESFORCE", options(browser));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(err.find("✅ Saved Salesforce tokens to config"), std::string::npos);
  auto stored = config::load_salesforce_tokens(app_);
  EXPECT_EQ(stored.access_token, "new-access-token");
  EXPECT_EQ(stored.refresh_token, "new-refresh");
  EXPECT_EQ(stored.base_url, "https://sf.example.test");
  ASSERT_TRUE(stored.expires.has_value());
  // The expiry has to lie well ahead, or the second call below would refuse the stored token and
  // open the browser again.
  EXPECT_GE(*stored.expires, before + 1800);
  // Secrets in the settings file are encrypted, these too.
  auto path = config::config_path(app_);
  ASSERT_TRUE(path.ok());
  std::ifstream file(*path);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("new-access-token"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Gets the same browser object, so the single opened page counted at the end belongs to the
  // first call. The 16-byte token, its base URL and its expiry meet the conditions for reuse.
  auto second = crm_authorize(app_, "SALESFORCE", options(browser));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->access_token, "new-access-token");
  EXPECT_EQ(second->base_url, "https://sf.example.test");
  EXPECT_EQ(browser.opened().size(), 1u);
}

TEST_F(SignInTest, AnEditedEnvFileCountsAtTheNextSignIn) {
  zoho_endpoints();
  // A process variable wins over the file, as the last step shows, so it must be gone for the
  // file's value to count.
  env_.unset("ZOHO_SCOPES");
  // Signs in once with a new browser and returns the scope found in the page it opened. The two
  // bracketed texts keep a missing page apart from a page without a scope. EXPECT_TRUE is used
  // because ASSERT_TRUE can't appear in a function that returns a value.
  auto scope_sent = [&]() -> std::string {
    FakeBrowser browser(port_, right_code);
    ::testing::internal::CaptureStderr();
    auto r = crm_authorize(app_, "ZOHO", options(browser));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok()) << r.error();
    if (browser.opened().size() != 1) return "<no sign-in>";
    return query_param(browser.opened()[0], "scope").value_or("<none>");
  };
  write_env_file("ZOHO_SCOPES=first.scope\n");
  EXPECT_EQ(scope_sent(), "first.scope");
  write_env_file("ZOHO_SCOPES=second.scope\n");
  EXPECT_EQ(scope_sent(), "second.scope");
  // The file still holds second.scope at this point.
  env_.set("ZOHO_SCOPES", "process.scope");
  EXPECT_EQ(scope_sent(), "process.scope");
}

// The secret was rotated at the provider and given again in `.env`.
TEST_F(SignInTest, AHubspotSecretGivenInEnvIsSentAndReplacesTheStoredOne) {
  hubspot_endpoints();
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-client").ok());
  ASSERT_TRUE(config::save_hubspot_client_secret(app_, "old-secret").ok());
  // Goes through the file, where the earlier HubSpot test uses a process variable, and competes
  // with a secret that is already stored.
  write_env_file("HS_CLIENT_SECRET=rotated-secret\n");
  FakeBrowser browser(port_, right_code);
  ::testing::internal::CaptureStderr();
  auto r = crm_authorize(app_, "HUBSPOT", options(browser));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(token_form_.find("client_secret=rotated-secret"), std::string::npos) << token_form_;
  EXPECT_EQ(config::load_hubspot_client_secret(app_), "rotated-secret");
}

TEST_F(SignInTest, AFailedSignInLeavesStoredTokensAlone) {
  hubspot_endpoints();
  ASSERT_TRUE(config::save_hubspot_client_id(app_, "hub-client").ok());
  set_config([&](config::Config& cfg) {
    cfg.hubspot_access_token = "old-token-value";
    // Five seconds past its expiry, the stored token can't be reused, so the call has to reach the
    // sign-in that is refused.
    cfg.hubspot_token_expires = now_seconds() - 5;
  });
  // The refusal carries the right state, so the error comes from the provider's answer and not
  // from a state mismatch.
  FakeBrowser browser(port_, [](const std::string& s) {
    return "/oauth/callback?error=access_denied&state=" + s;
  });
  auto r = crm_authorize(app_, "HUBSPOT", options(browser));
  EXPECT_EQ(r.error(), "OAuth error: access_denied");
  EXPECT_EQ(config::load_hubspot_tokens(app_).access_token, "old-token-value");
}

TEST_F(SignInTest, ZohoSignsInEveryTimeAndStoresNothing) {
  zoho_endpoints();
  // Read after zoho_endpoints, which itself writes the client ID; the comparison at the end then
  // covers just what the two sign-ins did.
  auto before = config::load_config(app_);
  for (int i = 0; i < 2; ++i) {
    FakeBrowser browser(port_, right_code);
    auto r = crm_authorize(app_, "ZOHO", options(browser));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->base_url, "https://zoho.example.test");
    EXPECT_EQ(browser.opened().size(), 1u);
  }
  EXPECT_TRUE(config::load_config(app_) == before);
}

// Binding port 0 makes the system pick a free port, but the redirect address still says 0, so the
// callback can't find the listener and the call ends by timeout.
TEST_F(SignInTest, PortZeroBindsButNoRedirectCanArrive) {
  env_.set("LOOPBACK_PORT", "0");
  env_.set("ZOHO_SCOPES", "s");
  env_.set("ZOHO_AUTH_URL", "https://auth.example.test/authorize");
  env_.set("ZOHO_TOKEN_URL", token_.url("/token"));
  ASSERT_TRUE(config::save_zoho_client_id(app_, "zoho-client").ok());
  FakeBrowser browser(port_, nullptr);
  SignInOptions o = options(browser);
  o.callback_wait = std::chrono::milliseconds(200);
  auto r = crm_authorize(app_, "ZOHO", o);
  EXPECT_EQ(r.error(), "OAuth timeout: No callback received within 5 minutes. Please try again.");
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_EQ(query_param(browser.opened()[0], "redirect_uri"), "http://localhost:0/oauth/callback");
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor is counted
// too, equally in each call, and cancels out when two counts are compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each sign-in binds a listener, serves one browser and ends; whatever way it
// ends, nothing of it stays open (a leaked server keeps its socket and its
// worker threads' descriptors).
TEST_F(SignInTest, RepeatedSignInsLeaveTheOpenDescriptorsAsTheyWere) {
  zoho_endpoints();
  auto sign_in = [&](int i) {
    // Mostly complete sign-ins; now and then no redirect at all, or a refusal.
    FakeBrowser::Redirect redirect = right_code;
    // The remainder picks the ending: 0 to 2 complete, 3 gets no redirect, 4 is refused. Rounds 1
    // to 20 thus hold twelve complete sign-ins, four timeouts and four refusals.
    if (i % 5 == 3) redirect = nullptr;
    if (i % 5 == 4) {
      redirect = [](const std::string& s) { return "/oauth/callback?error=access_denied&state=" + s; };
    }
    FakeBrowser browser(port_, redirect);
    SignInOptions o = options(browser);
    if (i % 5 == 3) o.callback_wait = std::chrono::milliseconds(100);
    ::testing::internal::CaptureStderr();
    auto r = crm_authorize(app_, "ZOHO", o);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.ok(), i % 5 < 3) << i << ": " << (r.ok() ? "" : r.error());
  };
  sign_in(0);  // first-use state of the libraries (curl, the random source) is not a leak
  const size_t before = open_descriptors();
  for (int i = 1; i <= 20; ++i) sign_in(i);
  // Closed connections may take a moment to leave the fake token server; one
  // still leaving when `before` was counted may be gone now, which is no leak.
  for (int wait = 0; wait < 200 && open_descriptors() > before; ++wait) {
    // Polls for at most 200 times 10 ms, about two seconds, and stops as soon as the count is
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(open_descriptors(), before);
}

}  // namespace
}  // namespace crm
