// Character tests for the chunker and the search, with ASCII fast paths over
// platform/unicode.h (a 93,500-word transcript is mostly ASCII). Stateless
// and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rag::text {

// Decodes the character at `pos` and advances past it (U+FFFD and one byte
// for an ill-formed sequence).
char32_t decode_non_ascii(std::string_view text, size_t& pos);

inline char32_t next_char(std::string_view text, size_t& pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return decode_non_ascii(text, pos);
}


bool is_white_space_non_ascii(char32_t c);
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return is_white_space_non_ascii(c);
}
bool is_uppercase(char32_t c);
// Alphabetic, or a number of any kind (decimal, letter or other).
bool is_alphanumeric_non_ascii(char32_t c);
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return is_alphanumeric_non_ascii(c);
}

// Whether the bytes are well-formed UTF-8; plain ASCII is checked fast.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as Unicode recommends); valid text unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing; plain ASCII is mapped without ICU.
std::string to_lower(std::string_view text);

// Calls `fn` with each White_Space-separated word of the text, in order,
// without empties, until `fn` returns false.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  size_t word_start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t here = pos;
    if (is_white_space(next_char(text, pos))) {
      if (word_start != std::string_view::npos &&
          !fn(text.substr(word_start, here - word_start))) {
        return;
      }
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) fn(text.substr(word_start));
}

}  // namespace rag::text
