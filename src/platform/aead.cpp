/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL and converts bytes to and
 * from Base64. seal() writes nonce, ciphertext and tag into one string and open() cuts it apart by
 * the same fixed sizes, so the layout can only change in both together. Each OpenSSL step runs
 * only if those before it succeeded, and a single check at the end turns a failure into an error.
 * Calls share no state: each makes its own cipher context, which the smart pointer frees on every
 * return.
 */
#include "platform/aead.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace platform::aead {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return err("no random bytes available");
  return out;
}

Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view aad) {
  if (key.size() != kKeySize) return err("encryption key has the wrong size");
  TRY_ASSIGN(std::string nonce, random_bytes(kNonceSize));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  // Sized in full first, because OpenSSL writes straight into it: 5 plain bytes give 12 + 5 + 16 =
  // 33.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  int total = 0;
  // An update with a null output pointer feeds the aad, which must come before the text. No nonce
  // length is set because 12 bytes is the GCM default.
  bool good = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain),
                                static_cast<int>(plain.size())) == 1;
  total = len;
  good = good && EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + total, &len) == 1;
  total += len;
  good = good && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                     bytes(out) + kNonceSize + total) == 1;
  if (!good) return err("encryption failed");
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (key.size() != kKeySize) return err("encryption key has the wrong size");
  // Exactly 28 bytes is valid: that is what an empty text seals to.
  if (sealed.size() < kNonceSize + kTagSize) return err("protected value is truncated");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call that takes the tag wants a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), static_cast<int>(body.size())) == 1;
  total = len;
  good = good && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                     tag.data()) == 1;
  // The tag is compared only here, so `out` holds unverified text until this succeeds and must not
  // be returned earlier.
  good = good && EVP_DecryptFinal_ex(ctx.get(), bytes(out) + total, &len) == 1;
  if (!good) return err("protected value does not match the key");
  out.resize(static_cast<size_t>(total + len));
  return out;
}

std::string to_base64(std::string_view in) {
  // Four characters for each started triple: 5 bytes give 8. The NUL that EVP_EncodeBlock adds
  // falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return err("invalid base64");
  // Checked beforehand because EVP_DecodeBlock skips white space at the ends instead of refusing
  // it.
  for (char c : text) {
    bool okc = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    if (!okc) return err("invalid base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(bytes(out), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return err("invalid base64");
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" gives 3, of which 2 are cut off
  // here.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace platform::aead
