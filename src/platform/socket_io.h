// Deadline-bound waits and writes on a socket, for the program's small HTTP
// servers (the bridge, the sign-in listener), which serve untrusted local
// callers and so must never block on one of them.
//
// Thread-safe: plain functions over the caller's descriptors.
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

enum class SocketWait { kReady, kTimeout, kStopped };

// Waits until `fd` has `events` (poll flags) by `deadline`. kStopped when
// `wake_fd` becomes readable or the wait fails; a negative `wake_fd` is none.
SocketWait wait_socket(int fd, int wake_fd, short events,
                       std::chrono::steady_clock::time_point deadline);

// Sends all of `bytes` without blocking past `deadline`; false when the peer
// has gone, does not read in time or `wake_fd` (negative: none) fires.
bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
              int wake_fd = -1);

}  // namespace platform
