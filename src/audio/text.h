// Text helpers of the speech pipeline.
#pragma once

#include <string>
#include <string_view>

namespace audio {

// Rust-style debug quoting: "..." with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quoted(std::string_view text);

// Unicode general category Nd, Nl or No.
bool is_numeric(char32_t c);

}  // namespace audio
