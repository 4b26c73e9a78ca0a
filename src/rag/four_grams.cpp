#include "rag/four_grams.h"

#include <cstdint>
#include <unordered_set>

namespace rag::four_grams {
namespace {

// One character as SQLite's LIKE reads it: a lead byte takes every
// continuation byte after it; a stray continuation byte is a character of
// its own; what decodes to an ASCII value, a surrogate or U+FFFE/F is U+FFFD.
uint32_t read_char(std::string_view s, size_t& pos) {
  static constexpr uint8_t kLeadBits[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
  };
  uint32_t c = static_cast<unsigned char>(s[pos++]);
  if (c >= 0xC0) {
    c = kLeadBits[c - 0xC0];
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) {
      c = (c << 6) + (0x3F & static_cast<unsigned char>(s[pos++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// Symbols U+1000 to U+CFFF: below the surrogates, three bytes each.
uint32_t pair_symbol(uint32_t a, uint32_t b) {
  if (a < 0x80 && b < 0x80) return 0x1000 + (a << 7 | b);
  uint64_t h = (static_cast<uint64_t>(a) << 32 | b) * 0x9E3779B97F4A7C15ull;
  return 0x5000 + static_cast<uint32_t>((h >> 40) % 0x8000);
}

void append_symbol(std::string& out, uint32_t s) {
  out += static_cast<char>(0xE0 | (s >> 12));
  out += static_cast<char>(0x80 | ((s >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (s & 0x3F));
}

constexpr size_t kAllPieces = 5;

}  // namespace

std::string symbols(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  size_t pos = 0;
  if (pos >= text.size()) return out;
  uint32_t previous = read_char(text, pos);
  while (pos < text.size()) {
    const uint32_t c = read_char(text, pos);
    append_symbol(out, pair_symbol(previous, c));
    previous = c;
  }
  return out;
}

std::vector<std::string> pieces(std::string_view literal) {
  std::vector<uint32_t> chars;
  for (size_t pos = 0; pos < literal.size();) {
    uint32_t c = read_char(literal, pos);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    chars.push_back(c);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (chars.size() < 4) return out;
  // Up to five pieces, all of them; more, every third and the last. A
  // lookup steps through every term's list once per candidate, and in a
  // long keyword (a code sharing its prefix with many others) the pieces
  // between add little: of any three pieces in a row one is taken. Two
  // common words run together ("withthem") are short and rare only across
  // their seam, where each piece left out lets in more candidates: "with",
  // "hthe" and "them" are together in hundreds of chunks of a million, all
  // five pieces in a few.
  const size_t stride = chars.size() - 3 <= kAllPieces ? 1 : 3;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < chars.size(); i += stride) starts.push_back(i);
  starts.push_back(chars.size() - 4);
  for (size_t i : starts) {
    std::string piece;
    for (size_t j = i; j < i + 3; ++j) append_symbol(piece, pair_symbol(chars[j], chars[j + 1]));
    if (seen.insert(piece).second) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace rag::four_grams
