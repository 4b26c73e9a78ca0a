/*
 * Answers character questions about non-ASCII input through platform::unicode and ICU, and checks,
 * repairs and lower-cases whole strings. The header's inline tests settle ASCII themselves and
 * call in here for the rest. to_valid_utf8 asks is_valid_utf8 first, so well-formed text is copied
 * without a trip through UTF-16. to_lower tries an ASCII loop, then ICU's direct UTF-8 mapping,
 * and falls back to platform::unicode::to_lower when ICU can't be used.
 */
#include "rag/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ucasemap.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/unicode.h"

namespace rag::text {

char32_t decode_non_ascii(std::string_view text, size_t& pos) {
  return platform::unicode::next_code_point(text, pos);
}

bool is_white_space_non_ascii(char32_t c) { return platform::unicode::is_white_space(c); }

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return platform::unicode::is_uppercase(c);
}

bool is_alphanumeric_non_ascii(char32_t c) {
  if (platform::unicode::is_alphabetic(c)) return true;
  // Numbers that aren't alphabetic are found by general category: ½ is U_OTHER_NUMBER and passes.
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // The bound is tested before the byte is read, so text cut off after E2 82 fails here instead of
  // reading past the end.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      // Copied because p + i may not be aligned for a uint64_t.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // No overlongs (E0 80..9F) and no surrogates (ED A0..BF).
      if (i + 1 >= n) return false;
      unsigned char b1 = p[i + 1];
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
      if (!cont(i + 1) || !cont(i + 2)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // No overlongs (F0 80..8F) and nothing above U+10FFFF (F4 90..).
      if (i + 1 >= n) return false;
      unsigned char b1 = p[i + 1];
      if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      // Reached by a stray continuation byte (80..BF), by C0 and C1, which could only begin
      // overlong forms, and by F5..FF, which would exceed U+10FFFF.
      return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // UTF-8 to UTF-8 directly: a long transcript makes the UTF-16 round trip
  // of platform::unicode::to_lower the search's largest cost.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                             &ucasemap_close);
  // ICU takes int32_t lengths; stopping at half the maximum keeps the buffer below, one and a half
  // times the text, within range too.
  if (U_FAILURE(status) || text.size() > INT32_MAX / 2) return platform::unicode::to_lower(text);
  // Lower-casing grows UTF-8 by at most half (U+023A, 2 bytes, becomes 3).
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
  // On overflow n is the full length needed, so a second call with that size fits. The status is
  // reset first because ICU does nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    n = ucasemap_utf8ToLower(map.get(), out.data(), n, text.data(),
                             static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return platform::unicode::to_lower(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace rag::text
