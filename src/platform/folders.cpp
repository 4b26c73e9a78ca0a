/*
 * Works out folder paths from the environment, with GLib and the home folder as fallbacks. Only
 * absolute candidates are taken from these sources, so a result does not depend on the working
 * directory. Nothing is created or checked for existence here, which leaves that to the caller.
 */
#include "platform/folders.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace platform::folders {
namespace {

Result<std::filesystem::path> home() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] == '/') return std::filesystem::path(h);
  const char* g = g_get_home_dir();
  if (g != nullptr && g[0] == '/') return std::filesystem::path(g);
  return err("no home folder");
}

// An empty or relative value counts as unset. The home folder is looked up only then, so a valid
// variable works even without a home.
Result<std::filesystem::path> xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h.ok()) return h;
  return *h / fallback;
}

}  // namespace

Result<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> documents() {
  // NULL without a user-dirs.dirs (fresh home, CI).
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (d != nullptr && d[0] == '/') return std::filesystem::path(d);
  auto h = home();
  if (!h.ok()) return h;
  return *h / "Documents";
}

// The link is read, not resolved as a path, so this still works after the executable has been
// unlinked.
Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Failed to locate the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace platform::folders
