/*
 * Adapts the platform layer's file helpers to what the settings code acts on: a read becomes one
 * of four kinds, and a failed write becomes a text with the system's message and number.
 */
#include "config/stored_file.h"

#include <cstdio>
#include <cstring>

#include "platform/damaged_file.h"
#include "platform/regular_file.h"
#include "platform/replaced_file.h"

namespace config::stored {

namespace fs = std::filesystem;
using platform::err;

// On Linux, code 13 gives "Permission denied (os error 13)".
std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

FileText read_file(const fs::path& path) {
  platform::RegularFile file = platform::read_regular_file(path, kMaxSettingsBytes);
  switch (platform::found(file)) {
    case platform::Found::kText:
      return {FileText::Kind::kText, std::move(file.bytes)};
    case platform::Found::kMissing:
      return {FileText::Kind::kMissing, {}};
    case platform::Found::kNotOurs:
      return {FileText::Kind::kNotSettings, {}};
    // Leaves the switch for the return below it, the one result that passes an error code; the
    // others keep 0.
    case platform::Found::kUnreadable:
      break;
  }
  return {FileText::Kind::kUnreadable, {}, file.error};
}

Result<void> keep_aside(const fs::path& path) {
  TRY_ASSIGN(const platform::KeptFile kept, platform::keep_damaged_file_through_links(path));
  // The paths differ when a link was followed, so the message then names both ends.
  if (kept.moved != path) {
    std::fprintf(stderr, "⚠️ Config: %s, which %s links to, is damaged; kept as %s, using defaults\n",
                 kept.moved.c_str(), path.c_str(), kept.kept.c_str());
  } else {
    std::fprintf(stderr, "⚠️ Config: %s is damaged; kept as %s, using defaults\n", path.c_str(),
                 kept.kept.c_str());
  }
  return platform::ok();
}

Result<void> write_file_replacing(const fs::path& path, const std::string& text) {
  // A non-zero error_code tests true, so success skips this branch. Mode 0600 limits access to the
  // owner.
  if (std::error_code ec = platform::replace_file(path, text, 0600)) {
    return err(os_error(ec.value()));
  }
  return platform::ok();
}

void remove_leftover_files(const fs::path& path) { platform::remove_leftover_files(path); }

}  // namespace config::stored
