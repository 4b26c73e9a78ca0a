/*
 * Walks UTF-8 by code point with ICU to check, classify or cut text. next_code_point is the shared
 * step: first_characters and trim advance through it and return views into the caller's bytes,
 * which must outlive them. to_lower instead converts through a UTF-16 copy.
 */
#include "platform/unicode.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform::unicode {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  // A size beyond int32_t doesn't survive the round trip (2^32 + 5 becomes 5), so such a text is
  // reported invalid, not checked in part.
  if (static_cast<size_t>(length) != bytes.size()) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// pos must be below text.size(): U8_NEXT reads its first byte without checking the length.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t; decode from a window so long texts are fine.
  size_t window = std::min<size_t>(text.size() - pos, 4);
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s + pos, i, static_cast<int32_t>(window), c);
  if (c < 0) {
    // U8_NEXT may have passed several bytes, but i is dropped: E2 82 41 gives U+FFFD, U+FFFD, then
    // 'A'.
    pos += 1;
    return 0xFFFD;
  }
  pos += static_cast<size_t>(i);
  return static_cast<char32_t>(c);
}

std::string_view first_characters(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::string_view trim(std::string_view text) {
  // One forward pass: an ill-formed byte decodes to U+FFFD, which is not
  // White_Space, so it is kept.
  size_t first = text.size();
  size_t last_end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (!is_white_space(c)) {
      // first equal to the size means no content yet. For " a b " first stays 1 and last_end
      // finishes at 4, giving "a b".
      if (first == text.size()) first = start;
      last_end = pos;
    }
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace platform::unicode
