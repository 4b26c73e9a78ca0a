/*
 * Moves a damaged file aside by renaming it to a time-stamped name, with nothing copied. The
 * one-argument form supplies the system clock to the form that does the work. The link-aware form
 * first decides which entry to move, then goes through the same rename.
 */
#include "platform/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/replaced_file.h"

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
  // 16 characters and the NUL, 17 in all, fit the 32.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + ".bad-" + stamp;
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE: a copy kept earlier in the same second stays.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return std::filesystem::path(candidate);
    }
    // Only a taken name leads to another try, and the thousandth ends the search: the names run
    // from the bare one to "-1000".
    if (errno != EEXIST || n >= 1000) return err(std::strerror(errno));
  }
}

Result<KeptFile> keep_damaged_file_through_links(const std::filesystem::path& path) {
  TRY_ASSIGN(const std::filesystem::path target, link_target(path));
  struct stat st {};
  // lstat looks at the target entry itself; if it is missing, `path` is renamed.
  const bool through_links =
      target != path && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  KeptFile file{through_links ? target : path, {}};
  TRY_ASSIGN(file.kept, keep_damaged_file(file.moved));
  return file;
}

}  // namespace platform
