// Unicode text helpers over UTF-8 strings (ICU underneath). Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing, locale-independent (final sigma included).
// Ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view text);

// The text without leading and trailing White_Space characters; ill-formed
// bytes count as content.
std::string_view trim(std::string_view text);
// Whether every character is White_Space (true for the empty text).
bool is_blank(std::string_view text);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);

// The first `count` characters (code points) of the text, never cutting a
// UTF-8 sequence; an ill-formed byte counts as one character.
std::string_view first_characters(std::string_view text, size_t count);

// Decodes the code point at `pos` and advances `pos` past it; an ill-formed
// sequence yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace platform::unicode
