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
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (uni::is_alphabetic(c)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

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

bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  return uni::is_uppercase(uni::next_code_point(text, pos));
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
