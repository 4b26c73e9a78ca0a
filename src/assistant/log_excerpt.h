// What a diagnostic line shows of the user's message: a message may be
// megabytes long, so the log keeps its first 200 characters.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace assistant {

inline std::string log_excerpt(std::string_view message) {
  return std::string(platform::unicode::first_characters(message, 200));
}

}  // namespace assistant
