// refresh_hubspot_token: the refresh_token grant at HubSpot's token endpoint.
#include <cstdio>

#include "config/config.h"
#include "crm/crm.h"
#include "crm/crm_http.h"
#include "crm/oauth_tokens.h"
#include "crm/provider_settings.h"

namespace crm {
namespace {

using platform::err;

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

// The tokens are filled in only after the last check has passed, so the caller gets a whole set or
// an error text. Nothing is stored here: keeping the returned set is up to the caller.
Result<OAuthTokens> refresh_hubspot_token(platform::App& app, const std::string& refresh_token,
                                          const RequestLimits& limits) {
  std::optional<std::string> secret = config::load_hubspot_client_secret(app);
  std::string token_url = hubspot_refresh_url();
  // Without the secret nothing else matters: the re-authentication it asks
  // for is the user's way out, whatever the client id.
  if (!secret) {
    line("⚠️ HubSpot client_secret not found in config - refresh will fail, will fall back to "
         "full OAuth");
    return err("HubSpot client_secret is required for token refresh but not found in config. "
               "Please re-authenticate.");
  }
  TRY_ASSIGN(std::string client_id, crm_client_id(app, "HUBSPOT"));
  platform::http::FormFields form = {{"grant_type", "refresh_token"},
                                     {"refresh_token", refresh_token},
                                     {"client_id", client_id}};
  form.emplace_back("client_secret", *secret);
  line("✅ Using client_secret for HubSpot token refresh");

  Exchange ex = post_token_form(token_url, form, limits);
  // Without a response there is no status to read, so this case has to leave before the checks
  // below.
  if (ex.outcome == Exchange::Outcome::kNoResponse) {
    return err("Token refresh request failed: " + no_answer_text(ex));
  }
  if (ex.outcome == Exchange::Outcome::kTooLarge) {
    return err("Token refresh request failed: " + ex.error);
  }
  // The status is judged before the completeness of the body: a 400 whose body broke off is still
  // reported with its status, not as bad JSON.
  if (!ex.response.success()) {
    return err("Token refresh error " + ex.response.status_text() + ": " + body_text_or_empty(ex));
  }
  if (ex.outcome != Exchange::Outcome::kComplete) return err("Bad token JSON: " + ex.error);
  auto doc = ex.response.json();
  if (!doc.ok()) return err("Bad token JSON: " + doc.error());
  auto access = string_member(*doc, "access_token");
  if (!access) return err("No access_token in refresh response");
  OAuthTokens tokens;
  tokens.access_token = std::move(*access);
  // OAuth lets the server leave out the refresh token when the old one stays in use. Falling back
  // to the one passed in keeps the set good for the next refresh; the first sign-in in
  // exchange_code has no such fallback and fails instead.
  tokens.refresh_token = string_member(*doc, "refresh_token").value_or(refresh_token);
  tokens.base_url = default_hubspot_base_url();
  // A missing or unreadable lifetime leaves this empty and does not fail the refresh.
  tokens.expires_in = expires_in_of(*doc);
  return tokens;
}

}  // namespace crm
