#include "platform/child_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// A child process that sleeps until it is ended.
class Sleeper {
 public:
  Sleeper() {
    char name[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {name, seconds, nullptr};
    ok_ = posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) == 0;
  }
  ~Sleeper() {
    if (!ok_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
};

TEST(ChildrenResidentBytes, CountsLivingChildrenOfTheName) {
  {
    Sleeper child;
    ASSERT_TRUE(child.ok());
    // The child bears its new name once exec has run.
    uint64_t bytes = 0;
    for (int i = 0; i < 500 && bytes == 0; i++) {
      bytes = children_resident_bytes("slee");
      if (bytes == 0) usleep(10000);
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(children_resident_bytes("no-such-name"), 0u);
  }
  EXPECT_EQ(children_resident_bytes("sleep"), 0u);
}

}  // namespace
}  // namespace platform
