/*
 * Replaces a file in one step: until the rename succeeds the target is untouched, and a failure
 * after the open removes the temporary file.
 */
#include "rag/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rag {
namespace {

platform::Error system_error(int code) {
  return platform::err(std::generic_category().message(code));
}

}  // namespace

platform::Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset
    // 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return system_error(code);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return system_error(code);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return system_error(code);
  }
  return platform::ok();
}

}  // namespace rag
