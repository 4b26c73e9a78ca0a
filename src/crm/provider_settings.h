// Per-provider sign-in settings from the settings file, `.env` and the
// process environment. No state of its own; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crm/crm.h"

namespace crm {

inline constexpr std::string_view kHubspotApiBaseDefault = "https://api.hubapi.com";

// `<exe dir>/resources/.env` when it exists, else `<exe dir>/.env` (unchecked).
Result<std::filesystem::path> crm_env_path();
std::filesystem::path env_path_in(const std::filesystem::path& exe_dir);

// Which `.env` a load read, or every place it looked at when it read none:
// what a message about a missing variable names, so the user edits the file
// that counts. Not thread-safe; one per load.
class EnvFileSearch {
 public:
  // Looked at: the program's own places up to `first` (crm_env_path's).
  explicit EnvFileSearch(const std::filesystem::path& first);
  void loaded(const std::filesystem::path& file) { read_ = file; }
  // After the search from `start` upward: `found` is load_from_search's result.
  void searched(const std::filesystem::path& start, const Result<std::filesystem::path>& found);

  const std::optional<std::filesystem::path>& read() const { return read_; }
  // The file read, else every place looked at, in order, separated by ", ".
  std::string where() const;

 private:
  std::vector<std::filesystem::path> looked_at_;
  std::optional<std::filesystem::path> read_;
};

// Names of the variables whose name contains `text`; never values.
std::vector<std::string> env_vars_containing(const std::string& text);

// The stored setting; for Salesforce and HubSpot then the build's default,
// then SF_CLIENT_ID / HS_CLIENT_ID. The error names what to set.
Result<std::string> crm_client_id(const platform::App& app, const std::string& provider_name);
// HubSpot's only: a non-empty HS_CLIENT_SECRET, else the stored secret.
std::optional<std::string> crm_client_secret(const platform::App& app,
                                             const std::string& provider_name);

// HS_TOKEN_URL when set, else the HubSpot API default host's
// "/oauth/v1/token" (never HS_API_BASE_URL).
std::string hubspot_refresh_url();

// LOOPBACK_PORT ("+"? digits, 0..65535), else 5000.
uint16_t crm_loopback_port();
// REDIRECT_URI, else http://localhost:<port>/oauth/callback.
std::string crm_redirect_uri(uint16_t port);

}  // namespace crm
