// Word rules of the CRM question handling over UTF-8 text: words split at
// runs of Unicode white space, trimming of non-alphanumerics, lower-casing.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crm::text {

// Pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string> words(std::string_view text);

// Alphabetic or numeric (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The word without non-alphanumeric characters at either end.
std::string trim_non_alphanumeric(std::string_view word);

// Full Unicode lower case.
std::string lower(std::string_view text);

bool contains(std::string_view haystack, std::string_view needle);

// A word of a question as the CRM holds the name in it: the typographic
// apostrophe (’) as the ASCII one, and an ending that is no part of a name
// cut at its apostrophe: a possessive ("Smith's" is Smith) or a contraction
// ("I'll", "What’s"). An apostrophe inside a name stays: O'Brien, N’Dour
// (as N'Dour) and O'Brien's (as O'Brien). Give it the word already trimmed
// of non-alphanumerics.
std::string name_form(std::string_view word);

// The text with each typographic apostrophe (’) as the ASCII one.
std::string ascii_apostrophes(std::string_view text);

// Whether the first character has the Unicode Uppercase property.
bool starts_upper(std::string_view text);

// ["a", "b"] as the debug lines write word lists.
std::string debug_list(const std::vector<std::string>& words);

}  // namespace crm::text
