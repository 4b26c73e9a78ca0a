#include "platform/finishing_mark.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Binds a new socket to the mark's abstract name; the descriptor, or -1 with
// errno set.
int bind_mark(uint16_t port) {
  const std::string name = "halvix-finishing-" + std::to_string(::getuid()) + "-" + std::to_string(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL names the socket in the abstract namespace: no file.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

bool raise_finishing_mark(uint16_t port) {
  // Never closed: the mark lasts as long as the process.
  return bind_mark(port) >= 0;
}

bool finishing_mark_raised(uint16_t port) {
  const int fd = bind_mark(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EADDRINUSE;
}

}  // namespace platform
