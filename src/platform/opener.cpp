#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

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
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, nullptr, &error)) {
    return ok();
  }
  text = error != nullptr ? error->message : text;
  g_clear_error(&error);
  return err(text);
}

}  // namespace platform
