// Another process holding a file's advisory lock (flock), as another copy of
// the program mid-save does: a forked child takes the lock and keeps it for
// a while, then ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

class LockHolder {
 public:
  // Returns once the child holds `lock_file` (created when missing); the
  // child lets go after `hold`.
  LockHolder(const std::filesystem::path& lock_file, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The child: plain system calls only, then _exit.
      int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      if (::write(ready[1], "x", 1) != 1) _exit(1);
      ::usleep(static_cast<useconds_t>(hold.count() * 1000));
      _exit(0);
    }
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (!held) throw std::runtime_error("the lock holder failed");
  }
  ~LockHolder() { wait(); }

  // Waits for the child to end; its exit status (0 when it held the lock).
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace testsupport
