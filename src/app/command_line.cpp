/*
 * Turns the arguments into a CommandLine and answers those that need no window. parse_command_line
 * only records what was asked; answer_command_line then prints and gives the exit code, or nothing
 * when the program should go on to open the window.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/identity.h"

namespace app {
namespace {

constexpr int kUsageExitCode = 2;

constexpr char kUsage[] =
    "Usage: halvix [OPTION]\n"
    "Opens the Halvix window: live transcripts of calls and meetings, and\n"
    "answers about them.\n"
    "\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "  --automation let WebKitWebDriver drive the window (for tests)\n"
    "\n"
    "While the window is open, local programs can drive it over HTTP at\n"
    "http://127.0.0.1:5010 (BRIDGE_PORT changes the port). See halvix(1).\n";

}  // namespace

// Starts at 1 to skip the program name, so no arguments leaves kRun. Only --automation lets the
// loop go on: `--automation --help` records both, while `--help --automation` stops before
// automation is set.
CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      command_line.automation = true;
      continue;
    }
    if (arg == "--help") {
      command_line.action = CommandLine::Action::kHelp;
    } else if (arg == "--version") {
      command_line.action = CommandLine::Action::kVersion;
    } else {
      command_line.action = CommandLine::Action::kUsageError;
      // Copied into a string, so the record does not depend on argv afterwards.
      command_line.bad_argument = arg;
    }
    break;
  }
  return command_line;
}

std::optional<int> answer_command_line(const CommandLine& command_line, std::FILE* out,
                                       std::FILE* err) {
  switch (command_line.action) {
    case CommandLine::Action::kRun:
      return std::nullopt;
    case CommandLine::Action::kHelp:
      std::fputs(kUsage, out);
      return 0;
    case CommandLine::Action::kVersion:
      std::fprintf(out, "%s %s\n", kPackageName, kVersion);
      return 0;
    case CommandLine::Action::kUsageError:
      std::fprintf(err, "%s: unknown argument '%s'\n", kPackageName,
                   command_line.bad_argument.c_str());
      std::fputs(kUsage, err);
      return kUsageExitCode;
  }
  // Reached only if action holds a value outside its enumerators; treated like kRun.
  return std::nullopt;
}

}  // namespace app
