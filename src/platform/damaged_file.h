// Keeping a damaged file the program owns out of the way, so the user can
// still get it back after the program writes a fresh one.
#pragma once

#include <filesystem>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform {

// Renames `path` (any kind of entry) to "<name>.bad-<UTC time>" in the same
// folder, adding "-2", "-3", ... when that name is taken: an earlier copy is
// never replaced. Returns the new path; the error is the file system's text.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path);
// As above, with the time taken from `clock`.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path,
                                                const Clock& clock);

}  // namespace platform
