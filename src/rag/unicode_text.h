// Unicode character properties and case mapping over UTF-8 text (ICU
// underneath), as the chunker and the search need them. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rag::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos` and advances `pos` past it; an ill-formed
// sequence yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, size_t& pos);

bool is_white_space(char32_t c);
// Alphabetic, or a number of any kind (decimal, letter or other).
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);

// Full, locale-independent lower-casing (final sigma included).
std::string to_lower(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The White_Space-separated words of the text, in order, without empties.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace rag::text
