#include "config/config.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "config/config_file.h"
#include "config/secret_box.h"
#include "config/stored_file.h"
#include "platform/app.h"
#include "platform/file_lock.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using platform::err;

// Held from a load to the end of the write in every change, so that changes
// on different threads never lose each other. Taken after the file lock,
// never while waiting for it: a load waits only for a write under way here,
// not for another process's hold on the file.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

using stored::FileText;

// Another copy of the program saving holds the file lock for milliseconds;
// its secret-store calls are bounded at 3 s each.
constexpr std::chrono::milliseconds kLockLimit{10000};

// The lock that serialises load-change-write cycles with other processes
// sharing the file (and with other threads here, each on a descriptor of its
// own); taken before settings_mutex(). None when there is no path: the save
// then fails with the path's own error.
Result<std::optional<platform::FileLock>> lock_file(const platform::App& app) {
  auto path = config_path(app);
  if (!path.ok()) return std::optional<platform::FileLock>();
  auto lock = platform::lock_beside(*path, kLockLimit);
  if (!lock.ok()) return err("Cannot save settings: " + lock.error() + "; nothing was saved");
  return std::optional<platform::FileLock>(std::move(lock).value());
}

// The file's text; a file that is no settings file at all is kept aside and
// reads as missing.
std::optional<std::string> settings_text(const fs::path& path) {
  FileText file = stored::read_file(path);
  if (file.kind == FileText::Kind::kNotSettings) {
    if (auto kept = stored::keep_aside(path); !kept.ok()) {
      std::fprintf(stderr, "⚠️ Config: cannot move the damaged %s aside: %s\n", path.c_str(),
                   kept.error().c_str());
    }
    return std::nullopt;
  }
  if (file.kind != FileText::Kind::kText) return std::nullopt;
  return std::move(file.text);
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

std::string too_large_text(size_t bytes) {
  return "Settings too large to store: the file would take " + std::to_string(bytes) +
         " bytes, over its limit of 16 MiB (" + std::to_string(stored::kMaxSettingsBytes) +
         " bytes); nothing was saved";
}

Result<void> save_unlocked(const platform::App& app, const Config& record) {
  TRY_ASSIGN(fs::path path, config_path(app));
  FileText file = stored::read_file(path);
  // What cannot be read now (permission, I/O) may hold everything: never
  // replace it unseen.
  if (file.kind == FileText::Kind::kUnreadable) {
    return err("Cannot read " + path.string() + ": " + stored::os_error(file.error) +
               "; it was left as it is and nothing was saved");
  }
  std::optional<Config> existing;
  if (file.kind == FileText::Kind::kText) existing = file::parse(file.text);
  const bool damaged = file.kind == FileText::Kind::kNotSettings ||
                       (file.kind == FileText::Kind::kText && !existing);
  Config written = record;
  for (const auto& f : file::fields()) {
    if (!f.secret) continue;
    auto member = std::get<file::TextMember>(f.member);
    auto& value = written.*member;
    const std::optional<std::string>* old = existing ? &((*existing).*member) : nullptr;
    if (value) {
      // The stored form of an unchanged secret stays, so an unchanged record
      // is not written again (a fresh seal differs each time).
      if (old && *old && secrets::is_protected(**old)) {
        auto opened = secrets::unprotect(app, f.name, **old);
        if (opened.ok() && *opened == *value) {
          value = **old;
          continue;
        }
      }
      TRY_ASSIGN(value, secrets::protect(app, f.name, *value));
    } else if (existing) {
      // A value this user's key cannot open (yet) is not ours to drop.
      if (*old && secrets::is_protected(**old) && !secrets::unprotect(app, f.name, **old).ok()) {
        value = *old;
      }
    }
  }
  std::string text = file::serialize(written);
  // A file the next load would refuse loses every setting in it.
  if (text.size() > stored::kMaxSettingsBytes) return err(too_large_text(text.size()));
  // Nothing to write: a full disk must not fail a save that changes nothing.
  if (!damaged && file.kind == FileText::Kind::kText && file.text == text) return platform::ok();
  // Keep what a damaged file held; the write below replaces it.
  if (damaged) {
    if (auto kept = stored::keep_aside(path); !kept.ok()) return kept;
  }
  return stored::write_file_replacing(path, text);
}

// Whether a secret field holds its value in clear text.
bool holds_clear_secret(const Config& record) {
  for (const auto& f : file::fields()) {
    if (!f.secret) continue;
    const auto& value = record.*std::get<file::TextMember>(f.member);
    if (value && !secrets::is_protected(*value)) return true;
  }
  return false;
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
  if (ec) return err(stored::os_error(ec.value()));
  return *dir / "config.json";
}

void remove_leftover_files(const platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return;
  std::lock_guard<std::mutex> lock(settings_mutex());
  stored::remove_leftover_files(*dir / "config.json");
}

void protect_clear_secrets(const platform::App& app) {
  auto file_lock = lock_file(app);
  if (!file_lock.ok()) {
    std::fprintf(stderr, "⚠️ Config: cannot protect the clear-text secrets: %s\n",
                 file_lock.error().c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(settings_mutex());
  auto path = config_path(app);
  if (!path.ok()) return;
  auto text = settings_text(*path);
  if (!text) return;
  auto record = file::parse(*text);
  if (!record || !holds_clear_secret(*record)) return;
  unprotect_all(app, *record);
  if (auto saved = save_unlocked(app, *record); !saved.ok()) {
    std::fprintf(stderr, "⚠️ Config: cannot protect the clear-text secrets in %s: %s\n",
                 path->c_str(), saved.error().c_str());
  }
}

Config load_config(const platform::App& app) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return load_unlocked(app);
}

Result<void> save_config(const platform::App& app, const Config& record) {
  TRY_ASSIGN(const std::optional<platform::FileLock> file_lock, lock_file(app));
  std::lock_guard<std::mutex> lock(settings_mutex());
  return save_unlocked(app, record);
}

Result<void> update_config(const platform::App& app,
                           const std::function<Result<void>(Config&)>& change) {
  TRY_ASSIGN(const std::optional<platform::FileLock> file_lock, lock_file(app));
  std::lock_guard<std::mutex> lock(settings_mutex());
  Config record = load_unlocked(app);
  auto changed = change(record);
  if (!changed.ok()) return changed;
  return save_unlocked(app, record);
}

}  // namespace config
