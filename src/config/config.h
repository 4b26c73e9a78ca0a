// The user's settings: the record `Config`, its file config.json in the
// per-user data folder, and one accessor per setting. Nothing is cached:
// every read loads the file, every change is one load-change-save cycle held
// under one process-wide lock and an advisory lock on config.json.lock beside
// the file, so concurrent changes on different threads, or in two copies of
// the program sharing the file, never lose each other. All functions are
// thread-safe.
//
// The secret values (groq_api_key, hubspot_client_secret and the four CRM
// tokens) are handed out as plain text but stored encrypted in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform {
class App;
}

namespace config {

using platform::Result;

// Every field is optional: absent means "not set". Declared order is the
// order of the keys in config.json.
struct Config {
  std::optional<std::string> groq_api_key;
  std::optional<std::string> custom_prompt;
  std::optional<bool> downsample_screenshots;
  std::optional<std::string> groq_model;
  std::optional<bool> enable_screenshots;
  std::optional<std::string> salesforce_client_id;
  std::optional<std::string> hubspot_client_id;
  std::optional<std::string> hubspot_client_secret;
  std::optional<std::string> zoho_client_id;
  std::optional<std::string> dynamics_tenant_id;
  std::optional<std::string> dynamics_client_id;
  std::optional<bool> crm_integration_enabled;
  std::optional<std::string> crm_provider;
  std::optional<std::string> crm_object_type;
  std::optional<std::string> crm_mode;
  std::optional<std::string> salesforce_access_token;
  std::optional<std::string> salesforce_refresh_token;
  std::optional<std::string> salesforce_base_url;
  std::optional<int64_t> salesforce_token_expires;
  std::optional<std::string> hubspot_access_token;
  std::optional<std::string> hubspot_refresh_token;
  std::optional<int64_t> hubspot_token_expires;
  std::optional<bool> rag_enabled;
  std::optional<std::string> text_size;
  std::optional<std::string> zapier_webhook_url;
  std::optional<std::string> selected_microphone_name;

  bool operator==(const Config&) const = default;
};

inline constexpr char kDefaultGroqModel[] = "meta-llama/llama-4-scout-17b-16e-instruct";

// The record a missing or damaged file reads as: groq_model, crm_mode
// "create", text_size "1.0", downsample_screenshots and enable_screenshots
// true, rag_enabled false; everything else absent.
Config default_config();

// The built-in question template (one "{}" where the transcript goes).
const std::string& builtin_prompt();

// <data folder>/config.json, creating the folder. Errors: "unknown path"
// when there is no data folder, else the system's text and code.
Result<std::filesystem::path> config_path(const platform::App& app);

// The stored record, or default_config() when the file is missing, unreadable
// or malformed in any way. Never fails. Anything but a regular file of at
// most 16 MiB (a FIFO, a device, a folder) is moved aside at once, as
// config.json.bad-<UTC time>, with a line on standard error.
Config load_config(const platform::App& app);

// Writes the whole record (through a temporary file that replaces
// config.json; a symbolic link is written through and stays). A file that did
// not parse is first kept as config.json.bad-<UTC time>; earlier copies are
// never replaced. Fails, and leaves the file as it was, when the file exists
// but cannot be read (permission, I/O error) or when the new text would be
// larger than load_config reads (16 MiB), or when another process holds the
// file's lock for more than 10 s ("Cannot save settings: <lock> is held by
// another process ..."). A record the file already holds is not written
// again (secrets unchanged keep their stored form).
Result<void> save_config(const platform::App& app, const Config& record);

// Removes the temporary files of saves that a killed process left behind
// (config.json.tmp-<pid>-<n> of a process no longer running). For start-up.
void remove_leftover_files(const platform::App& app);

// Stores protected the secrets that the file holds in clear text (a hand
// edit, an older file); writes nothing when there are none. For start-up;
// a failure is printed on standard error.
void protect_clear_secrets(const platform::App& app);

// One load-change-save cycle under the settings lock: the way to change
// settings without losing a concurrent change. When `change` fails nothing is
// written and its error is returned. `change` must not call back into config
// (the lock is not recursive).
Result<void> update_config(const platform::App& app,
                           const std::function<Result<void>(Config&)>& change);

// Per-setting accessors. Getters never fail and apply the fallback only to an
// absent value; setters are one update_config() each.
std::string load_custom_prompt(const platform::App& app);
Result<void> save_custom_prompt(const platform::App& app, const std::string& prompt);
std::string load_groq_model(const platform::App& app);
Result<void> save_groq_model(const platform::App& app, const std::string& model);
std::optional<std::string> load_salesforce_client_id(const platform::App& app);
Result<void> save_salesforce_client_id(const platform::App& app, const std::string& id);
std::optional<std::string> load_hubspot_client_id(const platform::App& app);
Result<void> save_hubspot_client_id(const platform::App& app, const std::string& id);
std::optional<std::string> load_hubspot_client_secret(const platform::App& app);
Result<void> save_hubspot_client_secret(const platform::App& app, const std::string& secret);
std::optional<std::string> load_zoho_client_id(const platform::App& app);
Result<void> save_zoho_client_id(const platform::App& app, const std::string& id);
std::optional<std::string> load_dynamics_tenant_id(const platform::App& app);
Result<void> save_dynamics_tenant_id(const platform::App& app, const std::string& id);
std::optional<std::string> load_dynamics_client_id(const platform::App& app);
Result<void> save_dynamics_client_id(const platform::App& app, const std::string& id);
// True only when stored true.
bool load_crm_integration_enabled(const platform::App& app);
std::optional<std::string> load_crm_provider(const platform::App& app);
Result<void> save_crm_provider(const platform::App& app, const std::string& provider);
std::optional<std::string> load_crm_object_type(const platform::App& app);
Result<void> save_crm_object_type(const platform::App& app, const std::string& type);
std::string load_crm_mode(const platform::App& app);
Result<void> save_crm_mode(const platform::App& app, const std::string& mode);
std::string load_text_size(const platform::App& app);
Result<void> save_text_size(const platform::App& app, const std::string& size);
// True only when stored true; prints one "Config: " line.
bool load_rag_enabled(const platform::App& app);
// Prints three "Config: " lines before saving and one with the result.
Result<void> save_rag_enabled(const platform::App& app, bool enabled);
std::optional<std::string> load_zapier_webhook_url(const platform::App& app);
// Stores the URL trimmed of Unicode white space; a blank one removes it.
Result<void> save_zapier_webhook_url(const platform::App& app, const std::string& url);
std::optional<std::string> load_selected_microphone(const platform::App& app);
// A blank name or exactly "Default" removes it; any other is stored as given.
Result<void> save_selected_microphone(const platform::App& app, const std::string& name);

struct SalesforceTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> base_url;
  std::optional<int64_t> expires;  // Unix seconds
};
struct HubspotTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires;  // Unix seconds
};

SalesforceTokens load_salesforce_tokens(const platform::App& app);
// Expiry: now (whole seconds) + expires_in, or + 7,200 s without it. Fails
// without writing when the expiry cannot be represented.
Result<void> save_salesforce_tokens(const platform::App& app, const std::string& access_token,
                                    const std::string& refresh_token, const std::string& base_url,
                                    std::optional<int64_t> expires_in);
HubspotTokens load_hubspot_tokens(const platform::App& app);
// As above with a default lifetime of 21,600 s.
Result<void> save_hubspot_tokens(const platform::App& app, const std::string& access_token,
                                 const std::string& refresh_token,
                                 std::optional<int64_t> expires_in);

}  // namespace config
