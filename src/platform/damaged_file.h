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

struct KeptFile {
  std::filesystem::path moved;  // what was renamed: `path` or the file its links lead to
  std::filesystem::path kept;   // its new name
};

// As keep_damaged_file, for a file the program writes through links: when
// `path` is a symbolic link (or a chain of them) to a regular file, that file
// is renamed in its own folder and the links stay, so the next write through
// them reaches the same place. Anything else (no link, or a link to a device,
// a FIFO or a folder, which is no file of ours to move) is renamed itself.
Result<KeptFile> keep_damaged_file_through_links(const std::filesystem::path& path);

}  // namespace platform
