// Protection of the secret settings: AES-256-GCM with one key per user, the
// key held by the desktop's Secret Service when a session bus offers one,
// else in a key file only the user can read (0600, in the user's config
// folder). A protected value is one text: kMarker followed by base64 of
// nonce, ciphertext and tag; the setting's name is authenticated with it.
// Thread-safe. Internal to the config module.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {
class App;
}

namespace config::secrets {

inline constexpr std::string_view kMarker = "halvix-protected:v1:";

bool is_protected(std::string_view stored);

// The stored form of `plain` for setting `name`; creates the key on first use.
// Fails rather than fall back to clear text.
platform::Result<std::string> protect(const platform::App& app, std::string_view name,
                                      std::string_view plain);

// The plain text of a protected value; fails when the key is missing or does
// not open it.
platform::Result<std::string> unprotect(const platform::App& app, std::string_view name,
                                        std::string_view stored);

}  // namespace config::secrets
