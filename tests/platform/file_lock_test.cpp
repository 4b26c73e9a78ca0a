#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/lock_holder.h"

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
  testsupport::LockHolder holder(root_ / "config.json.lock", 600ms);

  auto refused = lock_beside(file, 100ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (root_ / "config.json.lock").string() +
                " is held by another process (not released within 100 ms)");

  const auto started = std::chrono::steady_clock::now();
  auto taken = lock_beside(file, 10s);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(holder.wait(), 0);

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
