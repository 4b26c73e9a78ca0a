#include "config/stored_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/damaged_file.h"
#include "platform/regular_file.h"

namespace config::stored {
namespace {

namespace fs = std::filesystem;
using platform::err;

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// The file that links at `path` lead to (`path` itself when it is no link);
// the end of the chain need not exist yet.
Result<fs::path> final_target(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return err(os_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return err(os_error(ec.value()));
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return err(os_error(ELOOP));
}

}  // namespace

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
    case platform::Found::kUnreadable:
      break;
  }
  return {FileText::Kind::kUnreadable, {}, file.error};
}

Result<void> keep_aside(const fs::path& path) {
  TRY_ASSIGN(const fs::path target, final_target(path));
  struct stat st {};
  const bool through_links =
      target != path && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto kept = platform::keep_damaged_file(through_links ? target : path);
  if (!kept.ok()) return err(kept.error());
  if (through_links) {
    std::fprintf(stderr, "⚠️ Config: %s, which %s links to, is damaged; kept as %s, using defaults\n",
                 target.c_str(), path.c_str(), kept->c_str());
  } else {
    std::fprintf(stderr, "⚠️ Config: %s is damaged; kept as %s, using defaults\n", path.c_str(),
                 kept->c_str());
  }
  return platform::ok();
}

Result<void> write_file_replacing(const fs::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  TRY_ASSIGN(const fs::path target, final_target(path));
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_error(code));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(os_error(code));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(os_error(code));
  }
  return platform::ok();
}

void remove_leftover_files(const fs::path& path) {
  auto target = final_target(path);
  if (!target.ok()) return;
  const std::string prefix = target->filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target->parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // A save in another running process owns its file until it renames it.
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
      continue;
    }
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

}  // namespace config::stored
