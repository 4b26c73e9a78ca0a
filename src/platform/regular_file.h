// Reading a whole file that must be a regular one of bounded size: a FIFO
// would block the reader for ever, a device could grow the text without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

struct RegularFile {
  enum class Status { kRead, kOpenFailed, kNotRegular, kTooLarge, kReadFailed };
  Status status = Status::kRead;
  int error = 0;      // errno for kOpenFailed and kReadFailed
  uint64_t size = 0;  // the size fstat gave, once the file is open
  std::string bytes;  // the whole content for kRead
};

// Opens `path` without blocking (a link to a regular file is followed),
// refuses anything but a regular file and reads at most `max_bytes`; a file
// that grows past the limit while it is read is kTooLarge.
RegularFile read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// What a read found at the path, for a reader of its own file: its text;
// nothing; something that is no file of ours (a FIFO or socket, a device, a
// folder, a file past the limit); or a file that could not be read (its
// errno in `error`).
enum class Found { kText, kMissing, kNotOurs, kUnreadable };
Found found(const RegularFile& file);

}  // namespace platform
