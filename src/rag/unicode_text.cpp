#include "rag/unicode_text.h"

#include <unicode/uchar.h>

#include "platform/unicode.h"

namespace rag::text {

bool is_alphanumeric(char32_t c) {
  if (platform::unicode::is_alphabetic(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t here = pos;
    char32_t c = platform::unicode::next_code_point(text, pos);
    if (platform::unicode::is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, here - word_start));
      }
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace rag::text
