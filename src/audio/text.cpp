/*
 * Escapes text for diagnostics one code point at a time and tests single code points for being
 * numeric; neither function keeps state.
 */
#include "audio/text.h"

#include <cstdio>

#include <unicode/uchar.h>

#include "platform/unicode.h"

namespace audio {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = platform::unicode::next_code_point(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          // Decoding only picks the case; the source bytes are copied, so multi-byte characters
          // pass through unchanged.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace audio
