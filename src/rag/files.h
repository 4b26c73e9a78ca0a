// Replacing writes for the knowledge base's own files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rag {

// Writes `bytes` to a temporary file in the same folder and renames it over
// `file`, so a reader never sees a half-written file. Failure: the system's
// error text.
platform::Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace rag
