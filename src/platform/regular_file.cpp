/*
 * Opens, checks and copies a file in one call, then sorts the outcome for callers that only need
 * to know what kind of thing was at the path. The type and size checks run on the descriptor
 * already open, so they describe the same file that is then read. Every early return leaves the
 * reason in the status, which the second function maps together with the errno.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

RegularFile read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  RegularFile file;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    file.status = RegularFile::Status::kOpenFailed;
    file.error = errno;
    return file;
  }
  // Closes the descriptor on each return below, early or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.status = RegularFile::Status::kOpenFailed;
    file.error = errno;
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.status = RegularFile::Status::kNotRegular;
    return file;
  }
  file.size = static_cast<uint64_t>(st.st_size);
  if (file.size > max_bytes) {
    file.status = RegularFile::Status::kTooLarge;
    return file;
  }
  file.bytes.reserve(file.size);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.status = RegularFile::Status::kReadFailed;
      file.error = errno;
      file.bytes.clear();
      return file;
    }
    if (n == 0) break;
    file.bytes.append(buffer, static_cast<size_t>(n));
    // A file can grow after fstat, so the bytes received are counted too; `size` keeps the earlier
    // figure. The content overshoots the limit by at most one 64 KiB buffer before it is dropped.
    if (file.bytes.size() > max_bytes) {
      file.status = RegularFile::Status::kTooLarge;
      file.bytes.clear();
      return file;
    }
  }
  return file;
}

Found found(const RegularFile& file) {
  switch (file.status) {
    case RegularFile::Status::kRead:
      return Found::kText;
    case RegularFile::Status::kOpenFailed:
      if (file.error == ENOENT) return Found::kMissing;
      // ENXIO: a socket, or a FIFO with no writer.
      return file.error == ENXIO ? Found::kNotOurs : Found::kUnreadable;
    case RegularFile::Status::kNotRegular:
    case RegularFile::Status::kTooLarge:
      return Found::kNotOurs;
    case RegularFile::Status::kReadFailed:
      break;
  }
  return Found::kUnreadable;
}

}  // namespace platform
