/*
 * Serialises work on a file between holders of an flock on a lock file beside it. lock_beside
 * opens that file, polls until the lock is granted or the time is up, and hands the descriptor
 * over inside a FileLock. Destroying that object releases the lock, so it must live as long as the
 * guarded work.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>


namespace platform {
namespace {

// 10000 ms gives "10 s"; 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor now owned here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Result<FileLock> lock_beside(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return err("Cannot open " + lock_path.string() + ": " + std::strerror(errno) + " (os error " +
               std::to_string(errno) + ")");
  }
  // Owned before the first try, so the error returns below close the descriptor too.
  FileLock lock(fd);
  // flock has no time limit of its own: poll, starting short, since a
  // holder's load-change-write takes a few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return err("Cannot lock " + lock_path.string() + ": " + std::strerror(errno) +
                 " (os error " + std::to_string(errno) + ")");
    }
    // Checked after a failed try, so even a zero limit gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return err(lock_path.string() + " is held by another process (not released within " +
                 seconds_text(limit) + ")");
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 200, 400, 800 and so on up to 6400 microseconds, then stay at 10000.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  return lock;
}

}  // namespace platform
