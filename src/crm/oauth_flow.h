// One OAuth 2.0 authorization-code sign-in with PKCE (S256): reload `.env`,
// read the provider's scopes and endpoints, listen on 127.0.0.1, open the
// browser, wait for the redirect, exchange its code, then answer the browser
// with how the sign-in ended (a failed exchange included). Blocks its
// thread for up to `options.callback_wait` plus the token request's limits.
// One sign-in waits for its browser at a time, process-wide: a new one ends
// the waiting one, which fails with "OAuth sign-in replaced by a new sign-in".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crm/crm.h"

namespace crm {

inline constexpr const char* kPageComplete =
    "<html>Auth complete. You can close this window.</html>";
inline constexpr const char* kPageIncomplete =
    "<html>Authorization incomplete: No code received. Please try again.</html>";

Result<OAuthTokens> run_oauth_flow(const std::string& provider_name, const ProviderConfig& config,
                                   const std::string& client_id,
                                   const std::optional<std::string>& client_secret,
                                   const std::string& redirect_uri, uint16_t port,
                                   const SignInOptions& options);

// Step pieces, exposed for tests.
// Quotes stripped ('"' first, then "'"), split at white space.
std::vector<std::string> parse_scopes(std::string_view value);

}  // namespace crm
