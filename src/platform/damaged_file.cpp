#include "platform/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace platform {

Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path) {
  return keep_damaged_file(path, SystemClock());
}

Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path,
                                                const Clock& clock) {
  std::time_t now = static_cast<std::time_t>(clock.unix_seconds());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + ".bad-" + stamp;
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE: a copy kept earlier in the same second stays.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return std::filesystem::path(candidate);
    }
    if (errno != EEXIST || n >= 1000) return err(std::strerror(errno));
  }
}

}  // namespace platform
