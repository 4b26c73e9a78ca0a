// Writing a file the program owns whole: the content goes to a temporary
// name beside the file, which is then renamed over it, so a reader never sees
// half a file. Symbolic links at the path are followed and stay links, so a
// file the user keeps elsewhere and links to keeps receiving the writes.
// Stateless; callers that write one file from several threads serialise.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace platform {

// The file the symbolic links at `path` lead to (`path` itself when it is no
// link); the end of the chain need not exist yet. The error is the file
// system's text ("Too many levels of symbolic links" past 40 links).
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Replaces the content of the file `path` leads to with `bytes` through
// "<name>.tmp-<pid>-<n>" in that file's folder, synced and renamed over it;
// a new file gets `mode`. Returns the errno of the step that failed (each
// caller words it its own way), empty on success; the file is untouched on
// failure and no temporary file is left.
[[nodiscard]] std::error_code replace_file(const std::filesystem::path& path,
                                           std::string_view bytes, mode_t mode);

// Removes the temporary files that writes of killed processes left beside
// the file `path` leads to. A process still running owns its own.
void remove_leftover_files(const std::filesystem::path& path);

}  // namespace platform
