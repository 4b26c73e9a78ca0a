// Authenticated encryption for values the program keeps on disk
// (AES-256-GCM, OpenSSL underneath). Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::aead {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// `n` bytes from the system's cryptographic random source.
Result<std::string> random_bytes(size_t n);

// Encrypts `plain` under the 32-byte `key` with a fresh random nonce; `aad`
// is authenticated but not stored. Returns nonce || ciphertext || tag.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view aad);
// The inverse of seal(); fails when the key, the aad or any byte differs.
Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad);

// Base64, standard alphabet with padding; decode fails on anything else.
std::string to_base64(std::string_view bytes);
Result<std::string> from_base64(std::string_view text);

}  // namespace platform::aead
