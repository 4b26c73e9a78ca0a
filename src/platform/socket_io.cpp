/*
 * Writes to a socket in non-blocking steps: send_all sends until the kernel's buffer is full, then
 * wait_socket polls for room or a wake-up, both against one absolute deadline that partial writes
 * don't extend.
 */
#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform {

using Clock = std::chrono::steady_clock;

SocketWait wait_socket(int fd, int wake_fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return SocketWait::kTimeout;
    // poll skips a negative descriptor, so "no wake_fd" needs no branch.
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // A wait above a minute is polled in slices, which keeps the count within poll's int; an empty
    // slice returns 0 and the loop measures again.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketWait::kStopped;
    // Checked before fd, so a stop wins when both are ready.
    if (fds[1].revents != 0) return SocketWait::kStopped;
    if (fds[0].revents != 0) return SocketWait::kReady;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, int wake_fd) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_socket(fd, wake_fd, POLLOUT, deadline) != SocketWait::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace platform
