// An advisory lock (flock) on "<file>.lock" beside a file that several
// copies of the program may load, change and write, so that one copy's
// write never loses another's. The lock file is created when missing and
// never removed: removing it would let two copies lock two different files.
// A FileLock is owned by one thread; the lock goes with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_beside(const std::filesystem::path&, std::chrono::milliseconds);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock of `path` ("<path>.lock", beside the path as given even
// when it is a symbolic link), waiting at most `limit` for another holder
// to let go. Errors name the lock file:
// "<lock> is held by another process (not released within 10 s)", or the
// file system's text when the lock file cannot be opened.
Result<FileLock> lock_beside(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace platform
