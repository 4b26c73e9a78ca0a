/*
 * Encodes bytes piece by piece into one string; each piece before the last is whole triples, so
 * padding can appear only at the very end.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace platform {

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in pieces of whole triples.
  constexpr size_t kPiece = (std::numeric_limits<int>::max() / 4) / 3 * 3;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t pos = 0; pos < bytes.size(); pos += kPiece) {
    size_t n = std::min(kPiece, bytes.size() - pos);
    size_t start = out.size();
    // The extra byte takes the NUL that EVP_EncodeBlock writes; the next resize removes it.
    out.resize(start + (n + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  bytes.data() + pos, static_cast<int>(n));
    out.resize(start + static_cast<size_t>(written));
  }
  return out;
}

}  // namespace platform
