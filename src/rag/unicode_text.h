// Character tests the search needs beyond platform/unicode.h. Stateless and
// thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace rag::text {

// Alphabetic, or a number of any kind (decimal, letter or other).
bool is_alphanumeric(char32_t c);

// The White_Space-separated words of the text, in order, without empties.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace rag::text
