#include "crm/oauth_flow.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crm/callback_listener.h"
#include "crm/crm_http.h"
#include "crm/dotenv.h"
#include "crm/environment.h"
#include "crm/oauth_tokens.h"
#include "crm/oauth_url.h"
#include "crm/pkce.h"
#include "crm/provider_settings.h"
#include "crm/text_words.h"
#include "platform/opener.h"
#include "platform/unicode.h"

namespace crm {
namespace {

namespace fs = std::filesystem;
using platform::err;

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string failure_page(const std::string& reason) {
  return "<html>Authorization failed: " + reason + ". You can close this window.</html>";
}

// Runs the listener thread and makes sure it has ended, and the port is
// free again, when the attempt ends however it ends.
class ListenerThread {
 public:
  ListenerThread(std::shared_ptr<CallbackServer> server, CallbackSender sender)
      : server_(std::move(server)), done_(done_promise_.get_future()) {
    thread_ = std::thread([s = server_, snd = std::move(sender), p = std::move(done_promise_)]() mutable {
      oauth_callback_server(std::move(s), std::move(snd));
      p.set_value();
    });
  }
  ~ListenerThread() {
    // stop() before serving has begun is only remembered; repeat until ended.
    while (done_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      server_->stop();
      done_.wait_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

 private:
  std::shared_ptr<CallbackServer> server_;
  std::promise<void> done_promise_;
  std::future<void> done_;
  std::thread thread_;
};

Result<fs::path> reload_settings() {
  auto path = crm_env_path();
  if (!path.ok()) return err("Failed to determine .env path: " + path.error());
  line("Loading .env from: " + path->string());
  auto loaded = dotenv::load_file(*path);
  if (loaded.ok()) {
    line("✅ Loaded .env successfully");
    return path;
  }
  line("⚠️ Failed to load .env from path: " + loaded.error());
  apply_hubspot_lines(*path);
  std::error_code ec;
  auto found = dotenv::load_from_search(fs::current_path(ec));
  if (found.ok()) {
    line("✅ Loaded .env with fallback");
  } else {
    line("⚠️ Fallback .env load failed: " + found.error());
  }
  return path;
}

std::string prefix_of(std::string_view scopes_var) {
  for (const char* p : {"SF", "HS", "ZOHO", "DYN"}) {
    std::string with_underscore = std::string(p) + "_";
    if (scopes_var.substr(0, with_underscore.size()) == with_underscore) return p;
  }
  return "UNKNOWN";
}

void list_vars(const std::string& prefix) {
  line("Available env vars containing '" + prefix + "': " +
       join(env_vars_containing(prefix), ", "));
}

Result<std::string> read_scopes(const ProviderConfig& config) {
  std::string name(config.scopes_var);
  line("Looking for environment variable: " + name);
  std::string prefix = prefix_of(config.scopes_var);
  list_vars(prefix);
  env::Variable v = env::lookup(name);
  if (v.state == env::Lookup::kSet) {
    line("✅ Successfully found " + name);
    return std::move(v.value);
  }
  std::string reason = env::describe(v.state);
  line("❌ Failed to find " + name + ": " + reason);
  line("Failed to find environment variable: " + name);
  line("Error: " + reason);
  list_vars(prefix);
  auto path = crm_env_path();
  if (path.ok()) {
    std::error_code ec;
    bool exists = fs::exists(*path, ec);
    line("Expected .env file location: " + path->string());
    line(std::string("Does .env exist? ") + (exists ? "true" : "false"));
  }
  return err("Set " + name + " in .env file (checked at: " +
             (path.ok() ? path->string() : std::string("unknown path")) + ")");
}

Result<std::string> read_endpoint(std::string_view var) {
  std::string name(var);
  auto v = env::get(name);
  if (!v) return err("Set " + name + " in .env");
  return *v;
}

// Steps of the redirect: check it, answer the browser, give the code.
Result<std::string> take_code(PendingRequest& request, const std::string& state) {
  const std::string& target = request.target();
  line("🔍 Processing OAuth callback URL: " + target.substr(0, target.find('?')));
  auto got_state = query_param(target, "state");
  if (!got_state || *got_state != state) {
    request.respond(failure_page("state mismatch"));
    return err("OAuth state mismatch: the callback's state did not match this sign-in");
  }
  if (target.find("error=") != std::string::npos) {
    std::string reason = query_param(target, "error").value_or("unknown error");
    request.respond(failure_page(reason));
    return err("OAuth error: " + reason);
  }
  auto code = query_param(target, "code");
  if (!code) {
    line("❌ No authorization code found in callback URL");
    request.respond(kPageIncomplete);
    return err("No 'code' in redirect URL. URL was: " + target);
  }
  line("✅ Authorization code received successfully");
  request.respond(kPageComplete);
  return *code;
}

Result<OAuthTokens> exchange_code(const std::string& provider_name, const ProviderConfig& config,
                                  const std::string& token_url, const std::string& code,
                                  const std::string& client_id,
                                  const std::optional<std::string>& client_secret,
                                  const std::string& redirect_uri, const std::string& verifier) {
  platform::http::FormFields form = {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"client_id", client_id},
                                     {"redirect_uri", redirect_uri}};
  // The address asked for a challenge, so every provider gets the verifier:
  // one that enforces PKCE refuses the exchange without it.
  form.emplace_back("code_verifier", verifier);
  if (client_secret) {
    line("✅ Using client_secret for " + provider_name);
    form.emplace_back("client_secret", *client_secret);
  } else if (provider_name == "HUBSPOT" || provider_name == "DYNAMICS") {
    line("⚠️  No client_secret found for " + provider_name +
         " in config - this may cause token exchange to fail");
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = platform::http::form_encode(form);
  Exchange ex = exchange(std::move(req));
  if (ex.outcome == Exchange::Outcome::kNoResponse) return err("Token POST failed: " + ex.error);
  if (!ex.response.success()) {
    return err("Token error " + ex.response.status_text() + ": " + body_text_or_empty(ex));
  }
  if (ex.outcome != Exchange::Outcome::kComplete) return err("Bad token JSON: " + ex.error);
  auto doc = ex.response.json();
  if (!doc.ok()) return err("Bad token JSON: " + doc.error());

  OAuthTokens tokens;
  auto access = string_member(*doc, "access_token");
  if (!access) return err("No access_token in token response");
  auto refresh = string_member(*doc, "refresh_token");
  if (!refresh) return err("No refresh_token; include refresh/offline scope");
  tokens.access_token = std::move(*access);
  tokens.refresh_token = std::move(*refresh);
  const BaseUrlSource& source = config.base_url_source;
  std::string source_name(source.name);
  if (source.kind == BaseUrlSource::Kind::kTokenField) {
    auto base = string_member(*doc, source_name.c_str());
    if (!base) return err("Token missing '" + source_name + "'");
    tokens.base_url = std::move(*base);
  } else if (source_name == "HS_API_BASE_URL") {
    tokens.base_url = default_hubspot_base_url();
  } else {
    auto base = env::get(source_name);
    if (!base) return err("Set " + source_name + " in .env for " + provider_name);
    tokens.base_url = std::move(*base);
  }
  tokens.expires_in = expires_in_of(*doc);
  return tokens;
}

}  // namespace

std::vector<std::string> parse_scopes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return text::words(value);
}

void apply_hubspot_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string contents = buf.str();
  if (!platform::unicode::is_valid_utf8(contents)) return;
  std::istringstream lines(contents);
  std::string raw;
  while (std::getline(lines, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view l = platform::unicode::trim(raw);
    if (l.empty() || l.front() == '#') continue;
    for (const char* key : {"HS_SCOPES", "HS_AUTH_URL", "HS_TOKEN_URL", "HS_API_BASE_URL"}) {
      std::string with_eq = std::string(key) + "=";
      if (l.substr(0, with_eq.size()) != with_eq) continue;
      env::set(key, std::string(platform::unicode::trim(l.substr(with_eq.size()))));
      line("✅ Manually set " + std::string(key) + " from .env");
      break;
    }
  }
}

Result<OAuthTokens> run_oauth_flow(const std::string& provider_name, const ProviderConfig& config,
                                   const std::string& client_id,
                                   const std::optional<std::string>& client_secret,
                                   const std::string& redirect_uri, uint16_t port,
                                   const SignInOptions& options) {
  auto reloaded = reload_settings();
  if (!reloaded.ok()) return std::move(reloaded).take_error();

  TRY_ASSIGN(std::string scopes_value, read_scopes(config));
  TRY_ASSIGN(std::string auth_url, read_endpoint(config.auth_url_var));
  TRY_ASSIGN(std::string token_url, read_endpoint(config.token_url_var));

  TRY_ASSIGN(std::string auth_base, normalise_url(auth_url));
  TRY_ASSIGN(std::string redirect_normalised, normalise_url(redirect_uri));
  std::vector<std::string> scopes = parse_scopes(scopes_value);
  TRY_ASSIGN(PkceValues pkce, make_pkce_values());
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", client_id},
      {"state", pkce.state},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_normalised}};
  if (!scopes.empty()) pairs.emplace_back("scope", join(scopes, " "));
  TRY_ASSIGN(std::string authorize_at, append_query(auth_base, pairs));

  auto server = CallbackServer::bind(port);
  if (!server.ok()) return err("bind loopback failed: " + server.error());

  // A browser that cannot be opened is not a failure: the user may open the
  // address by other means, and the wait runs as usual.
  const BrowserOpener& open =
      options.open_browser ? options.open_browser : BrowserOpener(platform::open_with_default_handler);
  (void)open(authorize_at);

  auto [sender, receiver] = OneShot<CallbackResult>::make();
  ListenerThread listener(*server, std::move(sender));
  std::optional<CallbackResult> received;
  auto outcome = receiver.wait_for(options.callback_wait, received);
  receiver.close();
  if (outcome != OneShot<CallbackResult>::Outcome::kValue) {
    // A request handed over in the instant the wait ended is dropped here,
    // which answers it 500 and lets the listener end.
    std::optional<CallbackResult> late;
    (void)receiver.wait_for(std::chrono::milliseconds(0), late);
  }
  switch (outcome) {
    case OneShot<CallbackResult>::Outcome::kTimeout:
      return err("OAuth timeout: No callback received within 5 minutes. Please try again.");
    case OneShot<CallbackResult>::Outcome::kClosed:
      return err("OAuth channel closed");
    case OneShot<CallbackResult>::Outcome::kValue:
      break;
  }
  if (received->index() == 1) return err(std::get<1>(*received));
  // The pending request is answered (or dropped, which answers 500) before
  // the listener is waited for, whatever happens below.
  Result<std::string> code = [&] {
    CallbackResult pending = std::move(*received);
    received.reset();
    return take_code(std::get<0>(pending), pkce.state);
  }();
  if (!code.ok()) return std::move(code).take_error();
  // Providers compare the two redirect addresses byte for byte.
  return exchange_code(provider_name, config, token_url, *code, client_id, client_secret,
                       redirect_normalised, pkce.verifier);
}

}  // namespace crm
