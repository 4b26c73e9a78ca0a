#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  FileLockTest() {
    char pattern[] = "/tmp/halvix-lock-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~FileLockTest() override { fs::remove_all(root_); }
  fs::path root_;
};

// Another process holds the lock for a while: the waiter gets it once it is
// let go, and past its limit it is told which lock file and for how long.
TEST_F(FileLockTest, WaitsForAnotherProcessWithinItsLimit) {
  const fs::path file = root_ / "config.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open((root_ / "config.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    ::usleep(600 * 1000);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  auto refused = lock_beside(file, 100ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (root_ / "config.json.lock").string() +
                " is held by another process (not released within 100 ms)");

  const auto started = std::chrono::steady_clock::now();
  auto taken = lock_beside(file, 10s);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);

  // Held here, another taker in this process waits as well; once the
  // lock object goes, it is free.
  EXPECT_FALSE(lock_beside(file, 20ms).ok());
  { FileLock gone = std::move(taken).value(); }
  EXPECT_TRUE(lock_beside(file, 20ms).ok());
}

TEST_F(FileLockTest, ALockFileThatCannotBeMadeIsTheSystemsText) {
  auto r = lock_beside(root_ / "missing" / "config.json", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot open " + (root_ / "missing" / "config.json.lock").string() +
                           ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace platform
