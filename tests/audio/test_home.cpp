#include "audio/test_home.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testenv {
namespace {

std::filesystem::path make_home() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvix-audio-XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  std::filesystem::path home = dir != nullptr ? dir : "/tmp";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  return home;
}

// Runs at load time, before any test touches GLib.
const std::filesystem::path g_home = make_home();

// Removes the home when the test process ends, failed tests included.
struct HomeRemover {
  ~HomeRemover() {
    std::error_code ec;
    if (g_home != "/tmp") std::filesystem::remove_all(g_home, ec);
  }
} g_home_remover;

}  // namespace

const std::filesystem::path& home() { return g_home; }
std::filesystem::path documents() { return g_home / "Documents"; }

}  // namespace testenv
