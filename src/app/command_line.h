// The program's command line, read before anything touches a display, so
// that --help and --version answer on a text console and over ssh.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace app {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  // --automation: lets WebKitWebDriver drive the window (the test harness).
  bool automation = false;
  // For kUsageError: the argument that was not understood.
  std::string bad_argument;
};

// Reads argv[1..argc) left to right; the first --help, --version or unknown
// argument decides, so `--help --bogus` shows the help.
CommandLine parse_command_line(int argc, const char* const* argv);

// Answers what needs no window: the help on `out` (exit code 0), the
// version on `out` (0), a usage error and the usage on `err` (2). Returns
// no code for kRun: the caller opens the window.
std::optional<int> answer_command_line(const CommandLine& command_line, std::FILE* out,
                                       std::FILE* err);

}  // namespace app
