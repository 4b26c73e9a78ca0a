/*
 * Works out the settings a CRM sign-in runs with: client ids and secret, endpoints, the loopback
 * port and the redirect address. load_crm_env reads a .env file first, the one crm_env_path picks
 * or else one found by searching from the current directory, and reports its progress on stderr.
 * The getters then look values up afresh on each call, so a getter that should see variables from
 * the .env file has to be called after the load. EnvFileSearch records which places a load tried,
 * for use in error messages.
 */
#include "crm/provider_settings.h"

#include <cstdio>

#include "config/config.h"
#include "crm/deployment.h"
#include "crm/dotenv.h"
#include "crm/environment.h"
#include "platform/folders.h"

namespace crm {
namespace {

namespace fs = std::filesystem;
using platform::err;

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The error_code overload keeps a deleted or unreadable working directory from throwing; the
// error's text then stands in for the path.
std::string current_dir_text() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? ec.message() : p.string();
}

// A build without a deployment client id signs in with the user's own app
// registration; the error names the variable so the user can find the way.
Result<std::string> client_id_from_env(const std::string& display, const char* var) {
  if (auto id = env::get(var)) return *id;
  auto path = crm_env_path();
  return err(display + " client ID not set: add " + var + "=<your app's client id> to .env (" +
             (path.ok() ? path->string() : std::string("beside the program")) +
             ") or to the environment");
}

}  // namespace

// The keys are the exact upper-case names that crm_client_id and the record creation compare with.
// Salesforce takes its API base from instance_url in the token answer, because that host differs
// between customers; the other three name an environment variable for it. The last entry of each
// row is the path for creating a contact.
std::map<std::string, ProviderConfig> crm_provider_table() {
  using Kind = BaseUrlSource::Kind;
  return {
      {"SALESFORCE",
       {{Kind::kTokenField, "instance_url"}, "SF_CLIENT_ID", "SF_SCOPES", "SF_AUTH_URL",
        "SF_TOKEN_URL", "/services/data/v61.0/sobjects/Contact"}},
      {"HUBSPOT",
       {{Kind::kEnvVar, "HS_API_BASE_URL"}, "HS_CLIENT_ID", "HS_SCOPES", "HS_AUTH_URL",
        "HS_TOKEN_URL", "/crm/v3/objects/contacts"}},
      {"ZOHO",
       {{Kind::kEnvVar, "ZOHO_API_BASE_URL"}, "ZOHO_CLIENT_ID", "ZOHO_SCOPES", "ZOHO_AUTH_URL",
        "ZOHO_TOKEN_URL", "/crm/v2/Contacts"}},
      {"DYNAMICS",
       {{Kind::kEnvVar, "DYN_API_BASE_URL"}, "DYN_CLIENT_ID", "DYN_SCOPES", "DYN_AUTH_URL",
        "DYN_TOKEN_URL", "/api/data/v9.2/contacts"}},
  };
}

std::string default_hubspot_base_url() {
  return env::get("HS_API_BASE_URL").value_or(std::string(kHubspotApiBaseDefault));
}

std::string hubspot_refresh_url() {
  return env::get("HS_TOKEN_URL").value_or(std::string(kHubspotApiBaseDefault) + "/oauth/v1/token");
}

fs::path env_path_in(const fs::path& exe_dir) {
  fs::path in_resources = exe_dir / "resources" / ".env";
  std::error_code ec;
  // With the error_code, a failed check counts as "not there" instead of throwing, and the choice
  // falls to the file beside the program.
  if (fs::exists(in_resources, ec)) return in_resources;
  return exe_dir / ".env";
}

EnvFileSearch::EnvFileSearch(const fs::path& first) {
  // Rebuilds from the one chosen path what env_path_in looked at. "/app/.env" means that
  // "/app/resources/.env" was tried before it, so both are listed; "/app/resources/.env" was the
  // first choice and is listed alone.
  const fs::path in_resources = first.parent_path().filename() == "resources"
                                    ? first
                                    : first.parent_path() / "resources" / ".env";
  looked_at_.push_back(in_resources);
  if (first != in_resources) looked_at_.push_back(first);
}

void EnvFileSearch::searched(const fs::path& start, const Result<fs::path>& found) {
  if (found.ok()) {
    read_ = *found;
    return;
  }
  // Only a failed search adds its places, behind the program's own, so where() lists them in the
  // order they were tried.
  for (fs::path& place : dotenv::search_places(start)) looked_at_.push_back(std::move(place));
}

std::string EnvFileSearch::where() const {
  if (read_) return read_->string();
  std::string out;
  for (const fs::path& place : looked_at_) out += (out.empty() ? "" : ", ") + place.string();
  return out;
}

Result<fs::path> crm_env_path() {
  auto dir = platform::folders::executable_dir();
  if (!dir.ok()) return std::move(dir).take_error();
  return env_path_in(*dir);
}

// An error comes back only when the program's own directory cannot be determined. When neither the
// chosen file nor the fallback search yields a .env, that is merely printed and the result is
// still ok, since the variables may come from the process environment.
Result<void> load_crm_env() {
  line("Attempting to load .env file...");
  line("Current directory: " + current_dir_text());
  auto path = crm_env_path();
  if (!path.ok()) return err("Failed to determine .env path: " + path.error());
  line("Looking for .env file at: " + path->string());
  auto loaded = dotenv::load_file(*path);
  if (loaded.ok()) {
    line("✅ Successfully loaded .env from: " + path->string());
  } else {
    line("❌ Failed to load .env from: " + path->string() + " - " + loaded.error());
    std::error_code ec;
    auto found = dotenv::load_from_search(fs::current_path(ec));
    if (found.ok()) {
      line("✅ Fallback search loaded .env from: " + found->string());
    } else {
      line("❌ Fallback .env search failed: " + found.error());
    }
  }
  line("Current environment variables after .env loading attempts:");
  for (const std::string& name : env::names()) {
    // Only names are printed, never values, because some of these variables hold secrets. The
    // break keeps a name to one line: "SALESFORCE_X" contains both "SF" and "SALESFORCE".
    for (const char* part : {"SF", "SALESFORCE", "HS", "HUBSPOT"}) {
      if (name.find(part) != std::string::npos) {
        line("  " + name);
        break;
      }
    }
  }
  return platform::ok();
}

std::vector<std::string> env_vars_containing(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& name : env::names()) {
    if (name.find(text) != std::string::npos) out.push_back(std::move(name));
  }
  return out;
}

// The sources are tried in turn and the first that has an id wins. Provider names are matched
// case-sensitively, so "hubspot" ends in "Unknown provider".
Result<std::string> crm_client_id(const platform::App& app, const std::string& provider_name) {
  if (provider_name == "SALESFORCE") {
    if (auto id = config::load_salesforce_client_id(app)) return *id;
    // An empty built-in id means that this build carries none, and the environment is asked
    // instead.
    if (!kDefaultSalesforceClientId.empty()) return std::string(kDefaultSalesforceClientId);
    return client_id_from_env("Salesforce", "SF_CLIENT_ID");
  }
  if (provider_name == "HUBSPOT") {
    if (auto id = config::load_hubspot_client_id(app)) return *id;
    if (!kDefaultHubspotClientId.empty()) return std::string(kDefaultHubspotClientId);
    return client_id_from_env("HubSpot", "HS_CLIENT_ID");
  }
  if (provider_name == "ZOHO") {
    if (auto id = config::load_zoho_client_id(app)) return *id;
    return err("Zoho client ID not set in config");
  }
  if (provider_name == "DYNAMICS") {
    if (auto id = config::load_dynamics_client_id(app)) return *id;
    return err("Dynamics client ID not set in config");
  }
  return err("Unknown provider");
}

std::optional<std::string> crm_client_secret(const platform::App& app,
                                             const std::string& provider_name) {
  if (provider_name != "HUBSPOT") return std::nullopt;
  // A secret rotated at the provider is given again in `.env` or the
  // environment; the stored one only stands in when none is given.
  if (auto given = env::get("HS_CLIENT_SECRET"); given && !given->empty()) return given;
  return config::load_hubspot_client_secret(app);
}

// Text that is not a valid port quietly gives the default: "+8080" is 8080, while "80a", "+" and
// "70000" all give 5000. "0" is accepted and returned as 0.
uint16_t crm_loopback_port() {
  constexpr uint16_t kDefault = 5000;
  auto text = env::get("LOOPBACK_PORT");
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after every digit also rules out overflow: the value is at most 65535 before the
    // next step, which can reach 655359 at most, however long the text is.
    if (value > 65535) return kDefault;
  }
  return static_cast<uint16_t>(value);
}

std::string crm_redirect_uri(uint16_t port) {
  // A configured address is returned unchanged, and the port argument then plays no part.
  if (auto uri = env::get("REDIRECT_URI")) return *uri;
  return "http://localhost:" + std::to_string(port) + "/oauth/callback";
}

}  // namespace crm
