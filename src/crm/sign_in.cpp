// crm_authorize: stored tokens while usable, else the OAuth sign-in, whose
// Salesforce and HubSpot tokens are then stored.
#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "crm/crm.h"
#include "crm/oauth_flow.h"
#include "crm/provider_settings.h"

namespace crm {
namespace {

using platform::err;

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Tells only whether a value is stored, so that the tokens themselves stay out of standard error.
const char* mark(const std::optional<std::string>& v) {
  return v ? "***present***" : "***missing***";
}

// The stored set as both providers keep it; base_url is Salesforce's only.
struct StoredTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> base_url;
  // Seconds since the Unix epoch, as cached_tokens compares it with the system clock.
  std::optional<int64_t> expires_at;
};

// Usable stored tokens, or nothing (and the reason on standard error).
std::optional<OAuthTokens> cached_tokens(const std::string& display, const StoredTokens& t,
                                         bool needs_base_url) {
  line("🔍 Checking for cached " + display + " tokens...");
  line(std::string("   access_token: ") + mark(t.access_token));
  line(std::string("   refresh_token: ") + mark(t.refresh_token));
  if (needs_base_url) line(std::string("   base_url: ") + mark(t.base_url));
  line("   expires_at: " + (t.expires_at ? std::to_string(*t.expires_at) : std::string("***missing***")));
  // A missing refresh token does not count here: the set is still usable and the token is returned
  // as an empty text. The base URL is required only when the caller asks for it, as it does for
  // Salesforce.
  if (!t.access_token || !t.expires_at || (needs_base_url && !t.base_url)) {
    line("❌ No cached " + display + " tokens found, authenticating...");
    return std::nullopt;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t expiry = *t.expires_at;
  // Written as a difference that cannot overflow for any stored value.
  long double difference = static_cast<long double>(expiry) - static_cast<long double>(now);
  // The difference of two 64-bit values has at most 20 digits and a sign, and "%.0Lf" prints no
  // fraction, so 64 bytes are enough.
  char diff_text[64];
  std::snprintf(diff_text, sizeof diff_text, "%.0Lf", difference);
  line("   Current time: " + std::to_string(now) + ", Token expires: " + std::to_string(expiry) +
       ", Difference: " + diff_text + " seconds");
  line("   Token value length: " + std::to_string(t.access_token->size()) + " chars");
  // The length check further down would refuse an empty token too; testing it here gives it a
  // message of its own, ahead of the expiry.
  if (t.access_token->empty()) {
    line("❌ Cached " + display + " token is empty, re-authenticating...");
    return std::nullopt;
  }
  // A token whose expiry equals the current second counts as expired, while one with a single
  // second left is still used.
  if (expiry <= now) {
    line("❌ Cached " + display + " token expired, re-authenticating...");
    return std::nullopt;
  }
  // Ten bytes or fewer are refused; eleven pass.
  if (t.access_token->size() <= 10) {
    line("❌ Cached " + display + " token appears invalid (too short), re-authenticating...");
    return std::nullopt;
  }
  line("✅ Using cached " + display + " token (expires in " + diff_text + " seconds)");
  OAuthTokens out;
  out.access_token = *t.access_token;
  out.refresh_token = t.refresh_token.value_or("");
  // HubSpot's stored set has no base URL, so the default stands in and callers get one for either
  // provider.
  out.base_url = needs_base_url ? *t.base_url : default_hubspot_base_url();
  return out;
}

// A failed save is only reported on standard error. The tokens are already in hand, so the sign-in
// still succeeds and the next call may have to repeat it.
void note_saved(const Result<void>& saved, const std::string& what) {
  line(saved.ok() ? "✅ Saved " + what + " to config"
                  : "Warning: Failed to save " + what + ": " + saved.error());
}

// Kept so that the next call, and the chat's questions, need no browser.
void store_tokens(platform::App& app, const std::string& provider_name,
                  const std::optional<std::string>& secret, const OAuthTokens& tokens) {
  if (provider_name == "SALESFORCE") {
    note_saved(config::save_salesforce_tokens(app, tokens.access_token, tokens.refresh_token,
                                              tokens.base_url, tokens.expires_in),
               "Salesforce tokens");
    return;
  }
  // Tokens of any provider other than these two are not stored, so each call for such a provider
  // runs the sign-in again.
  if (provider_name != "HUBSPOT") return;
  // The secret is saved beside the tokens because refreshing them needs it. Without one the tokens
  // are saved all the same, after the warning.
  if (secret) {
    note_saved(config::save_hubspot_client_secret(app, *secret), "HubSpot client_secret");
  } else {
    line("⚠️ Warning: No HubSpot client_secret available - token refresh will fail. Please set "
         "HS_CLIENT_SECRET in .env file.");
  }
  note_saved(config::save_hubspot_tokens(app, tokens.access_token, tokens.refresh_token,
                                         tokens.expires_in),
             "HubSpot tokens");
}

}  // namespace

Result<OAuthTokens> crm_authorize(platform::App& app, const std::string& provider_name,
                                  const SignInOptions& options) {
  // Runs before the stored tokens are looked at, so a failure here ends the call even when usable
  // tokens exist.
  auto loaded = load_crm_env();
  if (!loaded.ok()) return std::move(loaded).take_error();

  if (provider_name == "SALESFORCE") {
    auto s = config::load_salesforce_tokens(app);
    StoredTokens t{s.access_token, s.refresh_token, s.base_url, s.expires};
    // When cached_tokens gives nothing, control falls through to the full browser sign-in below;
    // the stored refresh token is not tried here.
    if (auto cached = cached_tokens("Salesforce", t, true)) return *cached;
  } else if (provider_name == "HUBSPOT") {
    auto h = config::load_hubspot_tokens(app);
    StoredTokens t{h.access_token, h.refresh_token, std::nullopt, h.expires};
    if (auto cached = cached_tokens("HubSpot", t, false)) return *cached;
  }

  // A name that matched neither branch above arrives here directly, and one absent from the table
  // ends before a client id is looked up or a browser is needed.
  auto table = crm_provider_table();
  auto row = table.find(provider_name);
  if (row == table.end()) return err("Unknown provider");
  TRY_ASSIGN(std::string client_id, crm_client_id(app, provider_name));
  // Unlike the client id, whose absence ends the call, the secret may be missing: the flow and
  // store_tokens both take it as optional.
  std::optional<std::string> secret = crm_client_secret(app, provider_name);
  uint16_t port = crm_loopback_port();
  // The redirect URI is built from the same port that is handed to the flow. Keep the two
  // together, or the browser would be sent back to a port other than the flow's.
  std::string redirect_uri = crm_redirect_uri(port);

  TRY_ASSIGN(OAuthTokens tokens, run_oauth_flow(provider_name, row->second, client_id, secret,
                                                redirect_uri, port, options));
  store_tokens(app, provider_name, secret, tokens);
  return tokens;
}

}  // namespace crm
