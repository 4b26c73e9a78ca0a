#include "config/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "config/config_file.h"
#include "config/secret_box.h"
#include "platform/app.h"
#include "platform/damaged_file.h"
#include "platform/regular_file.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using platform::err;

// Held from a load to the end of the write in every change, so that changes
// on different threads never lose each other.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Far above any real settings file; a bigger one is not ours.
constexpr off_t kMaxSettingsBytes = 16 * 1024 * 1024;

struct FileText {
  enum class Kind { kMissing, kText, kUnreadable, kNotSettings } kind;
  std::string text;
};

// The whole file. Only a regular file (a link to one is followed) of at most
// kMaxSettingsBytes is read: a FIFO would block the caller for ever, a device
// could grow the text without end.
FileText read_file(const fs::path& path) {
  using Status = platform::RegularFile::Status;
  platform::RegularFile file = platform::read_regular_file(path, kMaxSettingsBytes);
  switch (file.status) {
    case Status::kRead:
      return {FileText::Kind::kText, std::move(file.bytes)};
    case Status::kOpenFailed:
      if (file.error == ENOENT) return {FileText::Kind::kMissing, {}};
      // ENXIO: a socket or a FIFO's other end; no settings file either way.
      return {file.error == ENXIO ? FileText::Kind::kNotSettings : FileText::Kind::kUnreadable, {}};
    case Status::kNotRegular:
    case Status::kTooLarge:
      return {FileText::Kind::kNotSettings, {}};
    case Status::kReadFailed:
      break;
  }
  return {FileText::Kind::kUnreadable, {}};
}

// Moves a damaged settings file aside so that defaults apply and the next
// save cannot replace it.
Result<void> keep_aside(const fs::path& path) {
  auto kept = platform::keep_damaged_file(path);
  if (!kept.ok()) return err(kept.error());
  std::fprintf(stderr, "⚠️ Config: %s is damaged; kept as %s, using defaults\n", path.c_str(),
               kept->c_str());
  return platform::ok();
}

// The file's text; a file that is no settings file at all is kept aside and
// reads as missing.
std::optional<std::string> settings_text(const fs::path& path) {
  FileText file = read_file(path);
  if (file.kind == FileText::Kind::kNotSettings) {
    if (auto kept = keep_aside(path); !kept.ok()) {
      std::fprintf(stderr, "⚠️ Config: cannot move the damaged %s aside: %s\n", path.c_str(),
                   kept.error().c_str());
    }
    return std::nullopt;
  }
  if (file.kind != FileText::Kind::kText) return std::nullopt;
  return std::move(file.text);
}

Result<void> write_file_replacing(const fs::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(os_error(code));
  }
  return platform::ok();
}

// Secret fields come out of the file in their stored form.
void unprotect_all(const platform::App& app, Config& record) {
  for (const auto& f : file::fields()) {
    if (!f.secret) continue;
    auto& value = record.*std::get<file::TextMember>(f.member);
    if (!value || !secrets::is_protected(*value)) continue;  // clear text from an older file
    auto plain = secrets::unprotect(app, f.name, *value);
    if (plain.ok()) {
      value = std::move(plain).value();
    } else {
      // Once per stored value: every getter loads the file again.
      static std::set<std::string> reported;  // guarded by settings_mutex()
      if (reported.insert(std::string(f.name) + ":" + *value).second) {
        std::fprintf(stderr, "⚠️ Config: cannot read the protected value of %s: %s\n", f.name,
                     plain.error().c_str());
      }
      value.reset();
    }
  }
}

Config load_unlocked(const platform::App& app) {
  auto path = config_path(app);
  if (!path.ok()) return default_config();
  auto text = settings_text(*path);
  if (!text) return default_config();
  auto record = file::parse(*text);
  if (!record) return default_config();
  unprotect_all(app, *record);
  return *record;
}

Result<void> save_unlocked(const platform::App& app, const Config& record) {
  TRY_ASSIGN(fs::path path, config_path(app));
  Config stored = record;
  std::optional<Config> existing;
  if (auto text = settings_text(path)) {
    existing = file::parse(*text);
    if (!existing) {
      // Keep what a damaged file held; the save below replaces it.
      if (auto kept = keep_aside(path); !kept.ok()) return kept;
    }
  }
  for (const auto& f : file::fields()) {
    if (!f.secret) continue;
    auto member = std::get<file::TextMember>(f.member);
    auto& value = stored.*member;
    if (value) {
      TRY_ASSIGN(value, secrets::protect(app, f.name, *value));
    } else if (existing) {
      // A value this user's key cannot open (yet) is not ours to drop.
      const auto& old = (*existing).*member;
      if (old && secrets::is_protected(*old) && !secrets::unprotect(app, f.name, *old).ok()) {
        value = old;
      }
    }
  }
  return write_file_replacing(path, file::serialize(stored));
}

}  // namespace

Config default_config() {
  Config c;
  c.downsample_screenshots = true;
  c.groq_model = kDefaultGroqModel;
  c.enable_screenshots = true;
  c.crm_mode = "create";
  c.rag_enabled = false;
  c.text_size = "1.0";
  return c;
}

Result<fs::path> config_path(const platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return err("unknown path");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(os_error(ec.value()));
  return *dir / "config.json";
}

void remove_leftover_files(const platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return;
  std::lock_guard<std::mutex> lock(settings_mutex());
  const std::string prefix = "config.json.tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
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

Config load_config(const platform::App& app) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return load_unlocked(app);
}

Result<void> save_config(const platform::App& app, const Config& record) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return save_unlocked(app, record);
}

Result<void> update_config(const platform::App& app,
                           const std::function<Result<void>(Config&)>& change) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  Config record = load_unlocked(app);
  auto changed = change(record);
  if (!changed.ok()) return changed;
  return save_unlocked(app, record);
}

}  // namespace config
