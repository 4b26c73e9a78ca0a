// The random values of one sign-in attempt: the OAuth state and the PKCE
// verifier and S256 challenge (RFC 7636). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace crm {

struct PkceValues {
  std::string state;      // 16 random bytes, base64url without padding (22 chars)
  std::string verifier;   // 32 random bytes, base64url without padding (43 chars)
  std::string challenge;  // base64url(SHA-256(verifier)) without padding (43 chars)
};

// Fails only when the system's random generator does.
platform::Result<PkceValues> make_pkce_values();

// base64url (RFC 4648, section 5) without padding.
std::string base64url(std::string_view bytes);
std::string s256_challenge(std::string_view verifier);

// Compares a received state with the attempt's in time that does not depend
// on where they differ, so a caller cannot learn the state byte by byte.
bool same_state(std::string_view received, std::string_view expected);

}  // namespace crm
