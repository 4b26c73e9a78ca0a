// Word rules of the CRM question handling over UTF-8 text: words split at
// runs of Unicode white space, trimming of non-alphanumerics, lower-casing.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// The position of the name a naming word introduces: the word after
// "named" or "called" (any case, no punctuation after it), whatever the
// name's own case ("leads named smith"). A next word that trims to fewer
// than 2 bytes, or whose name_form lower-cased is a `stop` word ("called
// what"), does not count and the scan goes on. Nothing when none is found.
std::optional<size_t> named_word(const std::vector<std::string>& words,
                                 const std::function<bool(const std::string&)>& stop);

// ["a", "b"] as the debug lines write word lists.
std::string debug_list(const std::vector<std::string>& words);

}  // namespace crm::text
