/*
 * Writes the content to a temporary beside the target, closes it and renames it over the target; a
 * failed write, close or rename removes the temporary and leaves the old target as it was.
 */
#include "audio/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace audio {
namespace {

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

platform::Result<void> write_owned_file(const std::filesystem::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  // The process id and the counter keep concurrent writers of one path on separate temporaries.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::err(os_error(errno));
  // A leftover temporary keeps its old mode through O_CREAT.
  ::fchmod(fd, 0600);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return platform::err(os_error(e));
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return platform::err(os_error(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return platform::err(os_error(e));
  }
  return platform::ok();
}

}  // namespace audio
