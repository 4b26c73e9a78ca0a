/*
 * Checks how arguments become either an exit code with some text or the decision to open the
 * window. Each case parses a made-up argument list, lets the program answer into two temporary
 * files in place of the standard streams, and reads them back. The code, the automation flag and
 * both outputs are checked together, so text sent to the wrong stream fails the case.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/identity.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace app {
namespace {

// Rewinds first because the writer left the position at the end, and because C requires
// repositioning between writing to a stream and reading from it. It then reads in chunks, so the
// text may be longer than the buffer.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

TEST(CommandLine, AnswersWithoutOpeningTheWindow) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::optional<int> code;  // none: the window opens
    bool automation;
    std::string out;  // expected in standard output (none when empty)
    std::string err;  // expected in standard error (none when empty)
  };
  const std::string version = std::string("halvix ") + kVersion + "\n";
  // Arguments count from left to right up to the first one that settles the outcome: "--version
  // --bogus" gives 0, while "--automation -x" gives 2 with the automation flag still set.
  const Case cases[] = {
      {"no argument opens the window", {}, std::nullopt, false, "", ""},
      {"the harness's option", {"--automation"}, std::nullopt, true, "", ""},
      {"help", {"--help"}, 0, false, "Usage: halvix", ""},
      {"version", {"--version"}, 0, false, version, ""},
      {"help after the harness's option", {"--automation", "--help"}, 0, true, "--version", ""},
      {"the first decides", {"--version", "--bogus"}, 0, false, version, ""},
      {"unknown option", {"--bogus"}, 2, false, "", "unknown argument '--bogus'\nUsage: halvix"},
      {"an option's prefix is not the option", {"--help-me"}, 2, false, "", "'--help-me'"},
      {"a word", {"meeting.wav"}, 2, false, "", "'meeting.wav'"},
      {"unknown after a known one", {"--automation", "-x"}, 2, true, "", "'-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv = {"halvix"};
    // The program's name stays in front, as in a real argv, so a case without arguments passes a
    // count of 1.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine command_line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command_line.automation, c.automation);

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // Compares optionals: no value means the window opens, which is different from exit code 0.
    EXPECT_EQ(answer_command_line(command_line, out, err), c.code);
    const std::string out_text = read_all(out);
    const std::string err_text = read_all(err);
    std::fclose(out);
    std::fclose(err);
    // An empty expectation demands complete silence on that stream. Any other is only looked for
    // within the text, so the usage text can grow without breaking the case.
    if (c.out.empty()) {
      EXPECT_EQ(out_text, "");
    } else {
      EXPECT_NE(out_text.find(c.out), std::string::npos) << out_text;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err_text, "");
    } else {
      EXPECT_NE(err_text.find(c.err), std::string::npos) << err_text;
    }
  }
}

}  // namespace
}  // namespace app
