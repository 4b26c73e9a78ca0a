// The default-handler opener's xdg-open fallback: GIO finds no handler in an
// empty world of desktop files, and a fake xdg-open first on PATH plays each
// outcome.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(OpenWithDefaultHandler, FallbackReportsWhetherAHandlerRan) {
  testsupport::TempDir dir("opener");
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // No desktop files anywhere, so GIO has no handler and falls back.
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "x";

  struct Case {
    std::string name;
    std::string script;  // the fake xdg-open's body
    bool opened;
  };
  const std::vector<Case> cases = {
      {"no handler found", "exit 3", false},
      {"handler ran and returned", "exit 0", true},
      {"handler still running in the foreground", "sleep 5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fake = bin / "xdg-open";
    std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto r = open_with_default_handler(file.string());
    EXPECT_EQ(r.ok(), c.opened) << (r.ok() ? "" : r.error());
    if (!c.opened) {
      EXPECT_EQ(r.error(), "xdg-open could not open file://" + file.string() + " (exit status 3)");
    }
  }
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace platform
