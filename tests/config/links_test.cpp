#include "app/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "call_helper.h"
#include "temp_settings.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// A default browser of our own: a desktop entry registered for http and
// https that writes its argument count and arguments to a file.
class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto apps = t_.root() / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(t_.root() / "config");
    auto script = t_.root() / "fake-browser";
    out_ = t_.root() / "opened.txt";
    // The script writes a .tmp file and then renames it, so opened() can't read half an output
    // once the final name exists. The first line is the argument count: a URL split in two would
    // begin with 2.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out_.string() << ".tmp'\n"
                          << "mv '" << out_.string() << ".tmp' '" << out_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(apps / "halvix-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(t_.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=halvix-fake-browser.desktop\n"
        << "x-scheme-handler/https=halvix-fake-browser.desktop\n";
    // Points the system-wide search paths at a folder that isn't created, so the machine's own
    // desktop entries and defaults can't take the place of the fake ones.
    t_.env().set("XDG_DATA_DIRS", (t_.root() / "none").string());
    t_.env().set("XDG_CONFIG_DIRS", (t_.root() / "none").string());
  }

  // Looks every 20 ms and returns as soon as the file exists; nullopt means the whole wait passed
  // without it.
  std::optional<std::string> opened(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(out_)) return testenv::TempSettings::slurp(out_);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  testenv::TempSettings t_;
  std::filesystem::path out_;
};

TEST_F(FakeBrowserTest, UrlWithShellCharactersArrivesAsOneArgument) {
  const std::string url = "https://example.test/a?x=1&y=2;echo%20hi&z=$(touch%20pwned)";
  auto r = testenv::call(t_.app(), "open_external_link", nlohmann::json{{"url", url}});
  ASSERT_TRUE(r.resolved) << r.error;
  EXPECT_EQ(r.value, nullptr);
  auto got = opened(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(t_.root() / "pwned"));
  t_.app().tasks().wait_idle();
}

TEST_F(FakeBrowserTest, NonWebTargetsAreRefusedAndNothingOpens) {
  struct Case {
    std::string name;
    std::string url;
  };
  // The last case begins with a valid https address, so a check of the prefix alone would let it
  // through.
  std::vector<Case> cases = {
      {"file url", "file:///etc/passwd"},
      {"absolute path", "/etc/passwd"},
      {"relative path", "docs/readme.html"},
      {"scheme-relative", "//example.test/x"},
      {"javascript", "javascript:alert(1)"},
      {"other scheme", "smb://host/share"},
      {"no host", "https:///path"},
      {"empty", ""},
      {"line break", "https://example.test/\nfile:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testenv::call(t_.app(), "open_external_link", nlohmann::json{{"url", c.url}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.error, "Refused to open link: only absolute http and https addresses can be opened");
  }
  // One wait serves all the cases, since a launch by any of them would leave the same file.
  EXPECT_FALSE(opened(300ms).has_value());
  t_.app().tasks().wait_idle();
}

}  // namespace
}  // namespace app
