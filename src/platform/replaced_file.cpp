/*
 * Resolves symbolic links first, then works beside the file they lead to, so the rename replaces
 * that file and not the link. Writing and cleaning up share the temporary name's form: the pid in
 * it tells the cleanup whose file it is.
 */
#include "platform/replaced_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// Replaces `path` with the file its links lead to; 0 or the errno.
int follow_links(fs::path& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    // A missing file ends the chain without an error, so a file that does not exist yet can be
    // written.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    std::error_code ec;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return ec.value();
    // A relative link counts from the folder that holds it: /a/b/link pointing to ../c becomes
    // /a/b/../c.
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return ELOOP;
}

// Writes all of `bytes` to `fd` and syncs it; 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Result<fs::path> link_target(const fs::path& path) {
  fs::path target = path;
  if (int code = follow_links(target); code != 0) return err(std::strerror(code));
  return target;
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const auto failed = [](int code) { return std::error_code(code, std::generic_category()); };
  fs::path target = path;
  if (int code = follow_links(target); code != 0) return failed(code);
  fs::path tmp = target;
  // The pid separates processes and the atomic counter separates writes within one. Staying in the
  // target's folder keeps the rename on one file system.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  int code = write_all(fd, bytes);
  if (::close(fd) != 0 && code == 0) code = errno;
  // Runs only after the data is synced and closed without error, so the name never moves to
  // incomplete content.
  if (code == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) ::unlink(tmp.c_str());
  return code == 0 ? std::error_code() : failed(code);
}

void remove_leftover_files(const fs::path& path) {
  fs::path target = path;
  if (follow_links(target) != 0) return;
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only tests whether the process exists; EPERM still means it does. For
    // "x.tmp-4321-7" strtol stops at the dash and gives 4321. Files with this process's own pid
    // are removed, so no write to the same file may be under way here.
    if (pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
      continue;
    }
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

}  // namespace platform
