#include "crm/oauth_flow.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The reason comes from the redirect's query: anyone can put markup there.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string failure_page(const std::string& reason) {
  return "<html>Authorization failed: " + html_escaped(reason) +
         ". You can close this window.</html>";
}

// Runs the listener thread and makes sure it has ended, and the port is
// free again, when the attempt ends however it ends.
class ListenerThread {
 public:
  ListenerThread(std::shared_ptr<CallbackServer> server, CallbackSender sender,
                 ExpectedCallback expected)
      : server_(std::move(server)) {
    thread_ = std::thread([s = server_, snd = std::move(sender), e = std::move(expected)]() mutable {
      oauth_callback_server(std::move(s), std::move(snd), std::move(e));
    });
  }
  ~ListenerThread() {
    server_->stop();
    thread_.join();
  }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

 private:
  std::shared_ptr<CallbackServer> server_;
  std::thread thread_;
};

// The process's one sign-in that waits for its browser. A user who closed
// the tab, or saw the provider's error page, signs in again: the new sign-in
// ends the waiting one and binds once that one's listener has let the port go.
class WaitingSignIn {
 public:
  // Ends the waiting sign-in, if any, then binds `port` and becomes the
  // waiting one. The error is the bind's cause.
  static Result<std::unique_ptr<WaitingSignIn>> take_over(uint16_t port) {
    Slot& slot = the_slot();
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (slot.current != nullptr) {
      slot.current->replaced_ = true;
      slot.current->server_->stop();
      slot.released.wait(lock, [&] { return slot.current == nullptr; });
    }
    auto bound = CallbackServer::bind(port);
    if (!bound.ok()) return std::move(bound).take_error();
    std::unique_ptr<WaitingSignIn> held(new WaitingSignIn(std::move(*bound)));
    slot.current = held.get();
    return held;
  }
  // Destroyed only once the listener thread has ended, so the port is free.
  ~WaitingSignIn() {
    Slot& slot = the_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    server_.reset();
    slot.current = nullptr;
    slot.released.notify_all();
  }
  WaitingSignIn(const WaitingSignIn&) = delete;
  WaitingSignIn& operator=(const WaitingSignIn&) = delete;

  const std::shared_ptr<CallbackServer>& server() const { return server_; }
  bool replaced() const { return replaced_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable released;
    WaitingSignIn* current = nullptr;  // guarded by mutex
  };
  static Slot& the_slot() {
    static Slot slot;
    return slot;
  }
  explicit WaitingSignIn(std::shared_ptr<CallbackServer> server) : server_(std::move(server)) {}

  std::shared_ptr<CallbackServer> server_;  // reset under the slot's mutex, by the owner only
  std::atomic<bool> replaced_{false};
};

Result<EnvFileSearch> reload_settings() {
  auto path = crm_env_path();
  if (!path.ok()) return err("Failed to determine .env path: " + path.error());
  EnvFileSearch files(*path);
  line("Loading .env from: " + path->string());
  auto loaded = dotenv::load_file(*path);
  if (loaded.ok()) {
    line("✅ Loaded .env successfully");
    files.loaded(*path);
    return files;
  }
  line("⚠️ Failed to load .env from path: " + loaded.error());
  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  auto found = dotenv::load_from_search(start);
  if (found.ok()) {
    line("✅ Loaded .env with fallback");
  } else {
    line("⚠️ Fallback .env load failed: " + found.error());
  }
  files.searched(start, found);
  return files;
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

Result<std::string> read_scopes(const ProviderConfig& config, const EnvFileSearch& files) {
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
  // The file read, which is the one to edit; else where none was found.
  if (files.read()) {
    std::error_code ec;
    bool exists = fs::exists(*files.read(), ec);
    line("Expected .env file location: " + files.read()->string());
    line(std::string("Does .env exist? ") + (exists ? "true" : "false"));
  } else {
    line("No .env file found at: " + files.where());
  }
  return err("Set " + name + " in .env file (checked at: " + files.where() + ")");
}

Result<std::string> read_endpoint(std::string_view var) {
  std::string name(var);
  auto v = env::get(name);
  if (!v) return err("Set " + name + " in .env");
  return *v;
}

// The browser's redirect that carried a code. The browser is answered once
// the code's exchange has ended, so its page tells how the sign-in went.
struct CodeRedirect {
  PendingRequest request;
  std::string code;
};

// The redirect, whose state the listener has checked: its code, or the
// browser answered with why there is none.
Result<CodeRedirect> take_code(PendingRequest request) {
  const std::string& target = request.target();
  line("🔍 Processing OAuth callback URL: " + target.substr(0, target.find('?')));
  if (target.find("error=") != std::string::npos) {
    std::string reason = query_param(target, "error").value_or("unknown error");
    std::string shown = reason;
    // Form-encoded by the provider: "+" is a blank.
    if (auto description = form_query_param(target, "error_description")) {
      shown += " (" + *description + ")";
    }
    request.respond(failure_page(shown));
    return err("OAuth error: " + reason);
  }
  auto code = query_param(target, "code");
  if (!code) {
    line("❌ No authorization code found in callback URL");
    request.respond(kPageIncomplete);
    return err("No 'code' in redirect URL. URL was: " + target);
  }
  line("✅ Authorization code received successfully");
  return CodeRedirect{std::move(request), std::move(*code)};
}

Result<OAuthTokens> exchange_code(const std::string& provider_name, const ProviderConfig& config,
                                  const std::string& token_url, const std::string& code,
                                  const std::string& client_id,
                                  const std::optional<std::string>& client_secret,
                                  const std::string& redirect_uri, const std::string& verifier,
                                  const RequestLimits& limits) {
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
  Exchange ex = post_token_form(token_url, form, limits);
  if (ex.outcome == Exchange::Outcome::kNoResponse) {
    return err("Token POST failed: " + no_answer_text(ex));
  }
  if (ex.outcome == Exchange::Outcome::kTooLarge) return err("Token POST failed: " + ex.error);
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

// The listener serves the redirect address's path. A loopback address on
// another port than the listener's would never reach it: refused up front.
// An address without a port the URL parser knows is used as it is.
Result<std::string> listener_path(const std::string& redirect, uint16_t port) {
  auto parts = url_parts(redirect);
  if (!parts.ok()) return std::string("/oauth/callback");
  if (is_loopback_host(parts->host) && parts->port != port) {
    return err("REDIRECT_URI names port " + std::to_string(parts->port) +
               " but the sign-in listens on LOOPBACK_PORT " + std::to_string(port) +
               ": set both to the same port");
  }
  return std::move(parts->path);
}

// Waits for the browser's redirect on the held listener: the code, or why none came.
Result<CodeRedirect> await_code(WaitingSignIn& held, const std::string& path,
                               std::chrono::milliseconds wait, const std::string& state) {
  auto [sender, receiver] = OneShot<CallbackResult>::make();
  ListenerThread listener(held.server(), std::move(sender), ExpectedCallback{path, state});
  std::optional<CallbackResult> received;
  auto outcome = receiver.wait_for(wait, received);
  receiver.close();
  if (outcome != OneShot<CallbackResult>::Outcome::kValue) {
    // A request handed over in the instant the wait ended is dropped here,
    // which answers it 500 and lets the listener end.
    std::optional<CallbackResult> late;
    (void)receiver.wait_for(std::chrono::milliseconds(0), late);
  }
  bool got_request = outcome == OneShot<CallbackResult>::Outcome::kValue && received->index() == 0;
  if (!got_request && held.replaced()) return err("OAuth sign-in replaced by a new sign-in");
  switch (outcome) {
    case OneShot<CallbackResult>::Outcome::kTimeout:
      return err("OAuth timeout: No callback received within 5 minutes. Please try again.");
    case OneShot<CallbackResult>::Outcome::kClosed:
      return err("OAuth channel closed");
    case OneShot<CallbackResult>::Outcome::kValue:
      break;
  }
  if (!got_request) return err(std::get<1>(*received));
  return take_code(std::get<0>(std::move(*received)));
}

}  // namespace

std::vector<std::string> parse_scopes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return text::words(value);
}

Result<OAuthTokens> run_oauth_flow(const std::string& provider_name, const ProviderConfig& config,
                                   const std::string& client_id,
                                   const std::optional<std::string>& client_secret,
                                   const std::string& redirect_uri, uint16_t port,
                                   const SignInOptions& options) {
  auto reloaded = reload_settings();
  if (!reloaded.ok()) return std::move(reloaded).take_error();

  TRY_ASSIGN(std::string scopes_value, read_scopes(config, *reloaded));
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

  TRY_ASSIGN(std::string callback_path, listener_path(redirect_normalised, port));

  Result<CodeRedirect> redirect = [&]() -> Result<CodeRedirect> {
    auto held = WaitingSignIn::take_over(port);
    if (!held.ok()) {
      return err("bind loopback failed: " + held.error() + " (port " + std::to_string(port) +
                 " on 127.0.0.1; close the program that holds it, or set LOOPBACK_PORT to a "
                 "free port)");
    }
    // A browser that cannot be opened is not a failure: the user may open the
    // address by other means, and the wait runs as usual.
    const BrowserOpener& open = options.open_browser
                                    ? options.open_browser
                                    : BrowserOpener(platform::open_with_default_handler);
    (void)open(authorize_at);
    return await_code(**held, callback_path, options.callback_wait, pkce.state);
  }();
  if (!redirect.ok()) return std::move(redirect).take_error();
  // Providers compare the two redirect addresses byte for byte.
  Result<OAuthTokens> tokens =
      exchange_code(provider_name, config, token_url, redirect->code, client_id, client_secret,
                    redirect_normalised, pkce.verifier, options.requests);
  redirect->request.respond(tokens.ok() ? std::string(kPageComplete)
                                        : failure_page(tokens.error()));
  return tokens;
}

}  // namespace crm
