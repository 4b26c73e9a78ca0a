/*
 * Splits user text into words and reduces them to forms in which the query builder can recognise a
 * person's name. Words keep their punctuation when split; callers strip it with
 * trim_non_alphanumeric and then pass the result to name_form, in that order, since a trailing
 * comma would hide an ending such as "'s". The functions keep no state. Text is UTF-8, and sizes
 * and positions count bytes, not characters.
 */
#include "crm/text_words.h"

#include <unicode/uchar.h>

#include "platform/unicode.h"

namespace crm::text {

namespace uni = platform::unicode;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = uni::next_code_point(text, pos);
    if (uni::is_white_space(c)) {
      // A run of white space yields no empty words. The clear() is needed because a moved-from
      // string has no guaranteed content.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      // next_code_point has moved pos past the character, so its original bytes are copied
      // unchanged.
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (uni::is_alphabetic(c)) return true;
  // Adds digits and number characters such as Roman numerals and fractions to the letters.
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Only the ends are trimmed: for "(O'Brien)," first is 1 and end is 8, which leaves "O'Brien". A
// word without any letter or digit gives an empty text.
std::string trim_non_alphanumeric(std::string_view word) {
  // Find the first and the end of the last alphanumeric character.
  size_t first = std::string_view::npos;
  size_t end = 0;
  size_t pos = 0;
  while (pos < word.size()) {
    size_t start = pos;
    char32_t c = uni::next_code_point(word, pos);
    if (is_alphanumeric(c)) {
      if (first == std::string_view::npos) first = start;
      end = pos;
    }
  }
  if (first == std::string_view::npos) return std::string();
  return std::string(word.substr(first, end - first));
}

std::string lower(std::string_view text) { return uni::to_lower(text); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string ascii_apostrophes(std::string_view text) {
  std::string out;
  constexpr std::string_view kTypographic = "\xE2\x80\x99";  // U+2019
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, kTypographic.size()) == kTypographic) {
      out += '\'';
      at += kTypographic.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Cuts a contraction or possessive at the last apostrophe: "What's" becomes "What" and "O'Brien's"
// becomes "O'Brien", while "O'Brien" stays whole because "brien" is no listed ending.
std::string name_form(std::string_view word) {
  std::string out = ascii_apostrophes(word);
  const size_t apostrophe = out.rfind('\'');
  if (apostrophe == std::string::npos) return out;
  static constexpr std::string_view kEndings[] = {"s", "m", "d", "t", "ll", "re", "ve"};
  const std::string ending = lower(std::string_view(out).substr(apostrophe + 1));
  for (std::string_view e : kEndings) {
    if (ending == e) return out.substr(0, apostrophe);
  }
  return out;
}

bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  return uni::is_uppercase(uni::next_code_point(text, pos));
}

std::optional<size_t> named_word(const std::vector<std::string>& words,
                                 const std::function<bool(const std::string&)>& stop) {
  // Stops one short of the end because a name must follow. For "a lead named Jo" the result is 3,
  // the index of the name itself; a stop word in that place lets the search go on.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string w = lower(words[i]);
    if (w != "named" && w != "called") continue;
    const std::string name = name_form(trim_non_alphanumeric(words[i + 1]));
    if (name.size() >= 2 && !stop(lower(name))) return i + 1;
  }
  return std::nullopt;
}

std::string debug_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + words[i] + "\"";
  }
  return out + "]";
}

}  // namespace crm::text
