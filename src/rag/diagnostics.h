// The knowledge base's diagnostic lines on standard output.
#pragma once

#include <string>
#include <string_view>

namespace rag {

// Writes the bytes and a line feed to standard output, NULs included.
void print_line(std::string_view line);

// The text in double quotes with quotes, backslashes and control characters
// escaped, as result lines show an error: Err("...").
std::string debug_quoted(std::string_view text);

}  // namespace rag
