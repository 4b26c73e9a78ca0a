// config.json on disk: reading it within the size the reader accepts,
// writing it whole (a temporary file renamed over it, through symbolic links)
// and moving a damaged one aside. Stateless; the caller holds the settings
// lock. Internal to the config module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace config::stored {

using platform::Result;

// Far above any real settings file; a bigger one is not ours, so no save may
// write one either.
inline constexpr uint64_t kMaxSettingsBytes = 16 * 1024 * 1024;

// "<strerror> (os error <code>)", the form every file error takes.
std::string os_error(int code);

struct FileText {
  enum class Kind {
    kMissing,      // nothing there (a dangling link included)
    kText,         // `text` holds the whole file
    kUnreadable,   // there but not readable now (permission, I/O): `error` says why
    kNotSettings,  // a FIFO, a device, a folder, a socket or over kMaxSettingsBytes
  } kind;
  std::string text;
  int error = 0;
};

// The whole file; a link to a regular file is followed. Never blocks on a
// FIFO and never reads more than kMaxSettingsBytes.
FileText read_file(const std::filesystem::path& path);

// Renames the damaged file to "<name>.bad-<UTC time>" with one line on
// standard error, so the next save cannot replace what it held. When `path`
// is a symbolic link (or a chain of them) to a regular file, that file is
// renamed in its own folder and the links stay, so the next save writes
// through them again; a link to anything else (a device, a FIFO, a folder) is
// itself renamed, as that is no file of ours to move.
Result<void> keep_aside(const std::filesystem::path& path);

// Replaces the content of `path` with `text` through a temporary file in the
// same folder, renamed over it once written and synced. When `path` is a
// symbolic link (or a chain of them) the file it leads to is replaced and the
// link stays. Errors are os_error texts; the file is untouched on failure.
Result<void> write_file_replacing(const std::filesystem::path& path, const std::string& text);

// Removes the temporary files that saves of killed processes left beside
// `path`, or beside the file its links lead to.
void remove_leftover_files(const std::filesystem::path& path);

}  // namespace config::stored
