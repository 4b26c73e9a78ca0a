#include "platform/opener.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

// How long the fallback's exit is awaited. xdg-open that finds no handler
// ends at once; one that runs the handler in the foreground keeps running.
constexpr auto kFallbackWait = std::chrono::milliseconds(1500);

Result<void> open_with_xdg_open(const std::string& uri) {
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    std::string text = error != nullptr ? error->message : "cannot start xdg-open";
    g_clear_error(&error);
    return err(text);
  }
  const auto deadline = std::chrono::steady_clock::now() + kFallbackWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return err("xdg-open could not open " + uri +
                 (code >= 0 ? " (exit status " + std::to_string(code) + ")" : " (killed)"));
    }
    if (done < 0) return ok();  // reaped elsewhere; nothing more is known
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: a handler is open in the foreground. Reap it when it ends.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return ok();
}

}  // namespace

Result<void> open_with_default_handler(const std::string& target) {
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (u != nullptr) {
      uri = u;
      g_free(u);
    }
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok();
  bool unsupported = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  if (!unsupported) return err(text);
  // No GIO handler registered: let xdg-open decide (argv, no shell).
  return open_with_xdg_open(uri);
}

}  // namespace platform
