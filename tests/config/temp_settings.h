// A private settings world for one test: fresh XDG data and config folders,
// and (by default) no session bus, so secrets go to the key file and nothing
// can wait on a keyring. Restores the environment afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "fakes/fake_events.h"
#include "platform/app.h"
#include "support/file_bytes.h"

namespace testenv {

class ScopedEnv {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whether the test may reach the session bus (and so the Secret Service).
enum class Bus { kNone, kKeep };

class TempSettings {
 public:
  explicit TempSettings(Bus bus = Bus::kNone) : app_("com.halvix.desktop", events_) {
    char tmpl[] = "/tmp/halvix-config-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    if (bus == Bus::kNone) {
      env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
      env_.set("XDG_RUNTIME_DIR", std::nullopt);
    }
  }
  ~TempSettings() {
    // Commands answer from tasks, which end a moment after their answer.
    app_.tasks().wait_idle();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  platform::App& app() { return app_; }
  ScopedEnv& env() { return env_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file() const { return root_ / "data" / "com.halvix.desktop" / "config.json"; }
  std::filesystem::path key_file() const {
    return root_ / "config" / "com.halvix.desktop" / "secret.key";
  }

  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return slurp(file()); }
  static std::string slurp(const std::filesystem::path& p) { return testsupport::read_file(p); }

 private:
  ScopedEnv env_;
  std::filesystem::path root_;
  fakes::FakeEvents events_;
  platform::App app_;
};

}  // namespace testenv
