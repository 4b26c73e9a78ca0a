// Writing a file the program owns: the whole content goes to a temporary
// name in the same folder, which is then renamed over the target, so a
// reader never sees half a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace audio {

// Creates or replaces `path` with `content`, readable only by the user
// (0600). The error is the file system's text.
platform::Result<void> write_owned_file(const std::filesystem::path& path, std::string_view content);

}  // namespace audio
