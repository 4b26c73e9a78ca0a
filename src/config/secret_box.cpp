/*
 * Encrypts single settings values for storage and decrypts them again, under one key per user and
 * application. protect() obtains the key through user_key(), creating one if needed, seals the
 * value and writes it as a marker followed by base64; unprotect() reverses this without ever
 * creating a key. The key lives in the desktop's secret service or, failing that, in a key file,
 * and a process-wide cache under a mutex remembers both the keys found and the buses whose service
 * failed. Because the two places can hold different keys, unprotect() may try both.
 */
#include "config/secret_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/aead.h"
#include "platform/app.h"
#include "platform/folders.h"
#include "platform/secret_store.h"

namespace config::secrets {
namespace {

namespace fs = std::filesystem;
using platform::err;
using platform::Result;

constexpr char kKeyName[] = "config-key";
constexpr char kKeyFile[] = "secret.key";
// Long enough for a responsive service, short enough that a locked keyring
// waiting on a prompt nobody answers does not stall a settings change.
constexpr std::chrono::milliseconds kServiceLimit{3000};

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<fs::path> key_file_path(const platform::App& app) {
  TRY_ASSIGN(fs::path base, platform::folders::config_home());
  return base / app.identifier() / kKeyFile;
}

// Three outcomes that callers must tell apart: a key, an empty optional when the file does not
// exist, and an error when it exists but cannot be used. Only the empty result lets user_key() go
// on to make a new key.
Result<std::optional<std::string>> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err("cannot read the key file: " + os_error(errno));
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = platform::aead::from_base64(text);
  if (!key.ok() || key->size() != platform::aead::kKeySize) return err("the key file is damaged");
  return std::optional<std::string>(std::move(key).value());
}

// Writes the key in full under a temporary name and then links it into place, so a reader never
// sees a partly written key under the final name. Success may also mean that another process's key
// is there, so the caller must read the file back.
Result<void> write_key_file(const fs::path& path, const std::string& key) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err("cannot create the key folder: " + os_error(ec.value()));
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err("cannot write the key file: " + os_error(errno));
  std::string text = platform::aead::to_base64(key);
  // The mode given to open() is narrowed by the umask and ignored for a file that already exists;
  // fchmod() sets it exactly.
  bool written = ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // Saved now because close() and unlink() may overwrite errno.
  int code = errno;
  ::close(fd);
  // link() never replaces: a key another process created first wins.
  if (written && ::link(tmp.c_str(), path.c_str()) != 0) {
    code = errno;
    written = code == EEXIST;
  }
  ::unlink(tmp.c_str());
  if (!written) return err("cannot write the key file: " + os_error(code));
  return platform::ok();
}

struct KeyCache {
  std::mutex mutex;
  std::map<std::string, std::string> keys;     // by where they were looked up
  std::map<std::string, bool> service_failed;  // by bus address
};

KeyCache& cache() {
  static KeyCache c;
  return c;
}

// Identifies the session by the environment, an unset variable counting as empty. If the
// environment changes, keys and failures remembered for the old session no longer apply.
std::string bus_id() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  return std::string(a != nullptr ? a : "") + "|" + (r != nullptr ? r : "");
}

std::optional<std::string> decode_key(const std::string& text) {
  auto key = platform::aead::from_base64(text);
  if (!key.ok() || key->size() != platform::aead::kKeySize) return std::nullopt;
  return std::move(key).value();
}

// The user's key: the Secret Service's, else the key file's, else (when
// `create`) a new one, kept by the Secret Service or else in a new key file.
Result<std::string> user_key(const platform::App& app, bool create) {
  TRY_ASSIGN(fs::path file, key_file_path(app));
  KeyCache& c = cache();
  // Held for the whole lookup, including calls to the service, so two threads cannot both create a
  // key. Other threads wait meanwhile.
  std::lock_guard<std::mutex> lock(c.mutex);
  std::string bus = bus_id();
  std::string id = bus + "|" + file.string() + "|" + app.identifier();
  if (auto it = c.keys.find(id); it != c.keys.end()) return it->second;

  bool service = platform::secret_store::session_bus_present() && !c.service_failed[bus];
  if (service) {
    auto found = platform::secret_store::lookup(app.identifier(), kKeyName, kServiceLimit);
    if (!found.ok()) {
      service = false;
      // One failure rules the service out for this bus until the process ends, so the time limit
      // is not paid again on each call.
      c.service_failed[bus] = true;
    } else if (*found) {
      // A stored entry that does not decode to a key of the right size is passed over, and the key
      // file is consulted.
      if (auto key = decode_key(**found)) return c.keys[id] = *key;
    }
  }
  // A damaged or unreadable file returns its error here instead of being treated as absent, so no
  // new key is made while values may still depend on the old one.
  TRY_ASSIGN(std::optional<std::string> from_file, read_key_file(file));
  if (from_file) return c.keys[id] = *from_file;
  if (!create) return err("no protection key");

  TRY_ASSIGN(std::string key, platform::aead::random_bytes(platform::aead::kKeySize));
  if (service) {
    auto stored = platform::secret_store::store(app.identifier(), kKeyName,
                                                app.identifier() + " settings key",
                                                platform::aead::to_base64(key), kServiceLimit);
    // Cached only once the service has accepted it. Sealing under a key that was not kept would
    // make the value unreadable after a restart.
    if (stored.ok()) return c.keys[id] = key;
    c.service_failed[bus] = true;
  }
  auto written = write_key_file(file, key);
  if (!written.ok()) return std::move(written).take_error();
  // Another process may have won the race: use the key now on disk.
  TRY_ASSIGN(std::optional<std::string> on_disk, read_key_file(file));
  if (!on_disk) return err("the key file vanished");
  return c.keys[id] = *on_disk;
}

}  // namespace

// substr() shortens its length to fit, so text shorter than the marker simply compares unequal.
bool is_protected(std::string_view stored) { return stored.substr(0, kMarker.size()) == kMarker; }

// The setting's name goes into the seal along with the value, so unprotect() has to be given the
// same name.
Result<std::string> protect(const platform::App& app, std::string_view name, std::string_view plain) {
  TRY_ASSIGN(std::string key, user_key(app, true));
  TRY_ASSIGN(std::string sealed, platform::aead::seal(key, plain, name));
  return std::string(kMarker) + platform::aead::to_base64(sealed);
}

Result<std::string> unprotect(const platform::App& app, std::string_view name, std::string_view stored) {
  if (!is_protected(stored)) return err("not a protected value");
  TRY_ASSIGN(std::string sealed, platform::aead::from_base64(stored.substr(kMarker.size())));
  // No key is created for reading, since a fresh one could not open an existing value.
  auto key = user_key(app, false);
  if (key.ok()) {
    auto plain = platform::aead::open(*key, sealed, name);
    if (plain.ok()) return plain;
  }
  // Saved while the keyring could not be reached, so under the key file's key.
  auto file = key_file_path(app);
  if (file.ok()) {
    auto from_file = read_key_file(*file);
    // The file's key is worth trying only if it differs from the one that just failed, or if there
    // was no first key at all.
    if (from_file.ok() && *from_file && (!key.ok() || **from_file != *key)) {
      return platform::aead::open(**from_file, sealed, name);
    }
  }
  if (!key.ok()) return std::move(key).take_error();
  // Repeats the failed attempt to return its error, as the first result has gone out of scope.
  return platform::aead::open(*key, sealed, name);
}

}  // namespace config::secrets
