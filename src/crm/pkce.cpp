/*
 * Makes the random values of a sign-in attempt and checks the state that comes back.
 * make_pkce_values draws the random bytes, encodes them with base64url and derives the challenge
 * through s256_challenge; same_state later compares the returned state in constant time.
 */
#include "crm/pkce.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/aead.h"

namespace crm {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 16 bytes give 66 / 3 = 22 characters, 32 bytes give 130
  // / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three. The bytes sit at the top of the
  // 24-bit group, so the unused low bits are zero.
  size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

platform::Result<PkceValues> make_pkce_values() {
  TRY_ASSIGN(std::string state, platform::aead::random_bytes(16));
  TRY_ASSIGN(std::string verifier, platform::aead::random_bytes(32));
  PkceValues v;
  v.state = base64url(state);
  v.verifier = base64url(verifier);
  // The challenge hashes the encoded verifier text, not the 32 raw bytes, because that text is
  // what the token endpoint receives and hashes.
  v.challenge = s256_challenge(v.verifier);
  return v;
}

bool same_state(std::string_view received, std::string_view expected) {
  // The length is no secret: every state has 22 characters.
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace crm
