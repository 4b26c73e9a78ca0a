/*
 * Typed getters and setters over single settings, built on load_config and update_config. A getter
 * loads the whole record and picks its field, adding a default where one is wanted; a setter
 * changes its field inside update_config, whose locks span load to write, so fields set by others
 * in between are kept. Nothing is cached here. Values pass through in clear text, since the
 * sealing of secret fields happens when the record is saved.
 */
#include <chrono>
#include <cstdio>
#include <limits>

#include "config/config.h"
#include "platform/unicode.h"

namespace config {
namespace {

using platform::err;
using platform::ok;
using TextMember = std::optional<std::string> Config::*;

// Seconds, used when a token comes without expires_in: two hours here, six for HubSpot below.
constexpr int64_t kSalesforceDefaultLifetime = 7200;
constexpr int64_t kHubspotDefaultLifetime = 21600;
// The largest lifetime in seconds a millisecond count in 64 bits can hold.
constexpr int64_t kMaxLifetime = std::numeric_limits<int64_t>::max() / 1000;

// Takes a pointer to member so that one body serves the text settings. Gives nullopt when the
// loaded record has no value, which the callers either pass on or replace with a default.
std::optional<std::string> load_text(const platform::App& app, TextMember member) {
  return load_config(app).*member;
}

// Stores the value as given, an empty string included; setters that treat blank as "remove" call
// update_config themselves. Capturing by reference is fine because update_config runs the change
// before it returns.
Result<void> save_text(const platform::App& app, TextMember member, const std::string& value) {
  return update_config(app, [&](Config& c) -> Result<void> {
    c.*member = value;
    return ok();
  });
}

// Keeps "never set" apart from "set to false" in the log, which the getter's plain bool cannot
// show.
std::string flag_state(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// Debug rendering of an error text: quoted, with escapes.
std::string quoted(const std::string& s) {
  // Works byte by byte and escapes ASCII characters alone, so multi-byte UTF-8 text comes through
  // unchanged.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Turns a lifetime into an absolute time in Unix seconds: at 1700000000 with no expires_in and a
// fallback of 7200 the result is 1700007200. The fallback replaces an absent value, not a zero
// one, and a negative lifetime within range gives a time already past.
Result<int64_t> expiry(std::optional<int64_t> expires_in, int64_t fallback) {
  int64_t lifetime = expires_in.value_or(fallback);
  // Keeps the lifetime convertible to milliseconds in 64 bits, in both directions.
  if (lifetime > kMaxLifetime || lifetime < -kMaxLifetime) {
    return err("Token expiry out of range: expires_in " + std::to_string(lifetime));
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t sum = 0;
  // Signed overflow is undefined in C++, so the builtin does the addition and reports whether it
  // fitted.
  if (__builtin_add_overflow(now, lifetime, &sum)) {
    return err("Token expiry out of range: expires_in " + std::to_string(lifetime));
  }
  return sum;
}

}  // namespace

const std::string& builtin_prompt() {
  // Built once on first use; the returned reference stays valid until the program exits. The {}
  // marks where the transcript belongs and is returned unfilled.
  static const std::string prompt =
      "Here is the recent audio transcript from the user's computer: \"{}\"\n\n"
      "The transcript might be a little repetitive and missing an occasional word because it was "
      "transcribed in real time. There might be a screenshot included or there might only be a "
      "screenshot with no transcript. Use the screenshot and / or transcript to answer whatever is "
      "in question. Take in the full context of the conversation in the transcript and answer what "
      "is in question at the end of the transcript because it is happening live and you are the "
      "expert in the room. The screenshot might be a photograph of anything or it might be a "
      "screenshot of text or contain text. Your answer should simply be to respond with whatever "
      "reduces the possible uncertainty. Make your answer less than 50 words unless you think it "
      "is super helpful to answer with more. Your goal should be to respond with the most concise "
      "insight.\n\n"
      "IMPORTANT: If you have access to relevant knowledge from documents (shown above), use that "
      "information to provide more accurate and helpful answers. Cross-reference the "
      "transcript/screenshot with the provided knowledge to give the most informed response "
      "possible. You have access to a large context window, so you can synthesize information "
      "from multiple sources to provide comprehensive answers.";
  return prompt;
}

// The built-in text stands in for an absent prompt only; value_or leaves an empty one as it is.
std::string load_custom_prompt(const platform::App& app) {
  return load_text(app, &Config::custom_prompt).value_or(builtin_prompt());
}
Result<void> save_custom_prompt(const platform::App& app, const std::string& prompt) {
  return save_text(app, &Config::custom_prompt, prompt);
}

std::string load_groq_model(const platform::App& app) {
  return load_text(app, &Config::groq_model).value_or(kDefaultGroqModel);
}
Result<void> save_groq_model(const platform::App& app, const std::string& model) {
  return save_text(app, &Config::groq_model, model);
}

// No default here: nullopt tells the caller that no id is set. The other client and tenant ids
// below work the same way.
std::optional<std::string> load_salesforce_client_id(const platform::App& app) {
  return load_text(app, &Config::salesforce_client_id);
}
Result<void> save_salesforce_client_id(const platform::App& app, const std::string& id) {
  return save_text(app, &Config::salesforce_client_id, id);
}

std::optional<std::string> load_hubspot_client_id(const platform::App& app) {
  return load_text(app, &Config::hubspot_client_id);
}
Result<void> save_hubspot_client_id(const platform::App& app, const std::string& id) {
  return save_text(app, &Config::hubspot_client_id, id);
}

std::optional<std::string> load_hubspot_client_secret(const platform::App& app) {
  return load_text(app, &Config::hubspot_client_secret);
}
Result<void> save_hubspot_client_secret(const platform::App& app, const std::string& secret) {
  return save_text(app, &Config::hubspot_client_secret, secret);
}

std::optional<std::string> load_zoho_client_id(const platform::App& app) {
  return load_text(app, &Config::zoho_client_id);
}
Result<void> save_zoho_client_id(const platform::App& app, const std::string& id) {
  return save_text(app, &Config::zoho_client_id, id);
}

std::optional<std::string> load_dynamics_tenant_id(const platform::App& app) {
  return load_text(app, &Config::dynamics_tenant_id);
}
Result<void> save_dynamics_tenant_id(const platform::App& app, const std::string& id) {
  return save_text(app, &Config::dynamics_tenant_id, id);
}

std::optional<std::string> load_dynamics_client_id(const platform::App& app) {
  return load_text(app, &Config::dynamics_client_id);
}
Result<void> save_dynamics_client_id(const platform::App& app, const std::string& id) {
  return save_text(app, &Config::dynamics_client_id, id);
}

// An unset flag counts as off.
bool load_crm_integration_enabled(const platform::App& app) {
  return load_config(app).crm_integration_enabled.value_or(false);
}

std::optional<std::string> load_crm_provider(const platform::App& app) {
  return load_text(app, &Config::crm_provider);
}
Result<void> save_crm_provider(const platform::App& app, const std::string& provider) {
  return save_text(app, &Config::crm_provider, provider);
}

std::optional<std::string> load_crm_object_type(const platform::App& app) {
  return load_text(app, &Config::crm_object_type);
}
Result<void> save_crm_object_type(const platform::App& app, const std::string& type) {
  return save_text(app, &Config::crm_object_type, type);
}

// An absent mode reads as "create", the value default_config() also sets; keep the two in step.
// The setter does not check the mode it is given.
std::string load_crm_mode(const platform::App& app) {
  return load_text(app, &Config::crm_mode).value_or("create");
}
Result<void> save_crm_mode(const platform::App& app, const std::string& mode) {
  return save_text(app, &Config::crm_mode, mode);
}

// Kept as text from end to end; neither function parses it or limits its range. The fallback
// matches default_config().
std::string load_text_size(const platform::App& app) {
  return load_text(app, &Config::text_size).value_or("1.0");
}
Result<void> save_text_size(const platform::App& app, const std::string& size) {
  return save_text(app, &Config::text_size, size);
}

// Loads once, so the answer and the logged state come from the same record. An unset flag logs
// "false (from config.rag_enabled: None)", a stored one "Some(false)".
bool load_rag_enabled(const platform::App& app) {
  std::optional<bool> stored = load_config(app).rag_enabled;
  bool answer = stored.value_or(false);
  std::printf("Config: load_rag_enabled returning: %s (from config.rag_enabled: %s)\n",
              answer ? "true" : "false", flag_state(stored).c_str());
  std::fflush(stdout);
  return answer;
}

// Logs the flag before and after the change, then the outcome of the save, and returns that
// outcome untouched.
Result<void> save_rag_enabled(const platform::App& app, bool enabled) {
  auto result = update_config(app, [&](Config& c) -> Result<void> {
    // Runs inside the change, so the state shown is the one just loaded under the lock. When the
    // file lock cannot be had the change never runs, and the result line below is the only one
    // printed.
    std::printf("Config: save_rag_enabled called with enabled: %s, current config.rag_enabled: %s\n",
                enabled ? "true" : "false", flag_state(c.rag_enabled).c_str());
    c.rag_enabled = enabled;
    std::printf("Config: after setting, config.rag_enabled: %s\n", flag_state(c.rag_enabled).c_str());
    std::fflush(stdout);
    return ok();
  });
  // The temporary string behind c_str() lives until the end of this whole statement, so printf can
  // still read it.
  std::printf("Config: save_config result: %s\n",
              result.ok() ? "Ok(())" : ("Err(" + quoted(result.error()) + ")").c_str());
  std::fflush(stdout);
  return result;
}

std::optional<std::string> load_zapier_webhook_url(const platform::App& app) {
  return load_text(app, &Config::zapier_webhook_url);
}
// Trims before storing, and a URL that trims to nothing removes the setting, so the getter then
// gives nullopt rather than an empty string.
Result<void> save_zapier_webhook_url(const platform::App& app, const std::string& url) {
  std::string trimmed(platform::unicode::trim(url));
  return update_config(app, [&](Config& c) -> Result<void> {
    if (trimmed.empty()) {
      c.zapier_webhook_url.reset();
    } else {
      c.zapier_webhook_url = trimmed;
    }
    return ok();
  });
}

std::optional<std::string> load_selected_microphone(const platform::App& app) {
  return load_text(app, &Config::selected_microphone_name);
}
// A blank name or exactly "Default" removes the setting, so the getter gives nullopt for it. Other
// names are stored untrimmed and the comparison is case-sensitive: "default" would be kept as a
// name.
Result<void> save_selected_microphone(const platform::App& app, const std::string& name) {
  bool remove = platform::unicode::is_blank(name) || name == "Default";
  return update_config(app, [&](Config& c) -> Result<void> {
    if (remove) {
      c.selected_microphone_name.reset();
    } else {
      c.selected_microphone_name = name;
    }
    return ok();
  });
}

// One load for all four fields, so the tokens, base URL and expiry belong together even if another
// thread saves new ones meanwhile.
SalesforceTokens load_salesforce_tokens(const platform::App& app) {
  Config c = load_config(app);
  return SalesforceTokens{c.salesforce_access_token, c.salesforce_refresh_token,
                          c.salesforce_base_url, c.salesforce_token_expires};
}

Result<void> save_salesforce_tokens(const platform::App& app, const std::string& access_token,
                                    const std::string& refresh_token, const std::string& base_url,
                                    std::optional<int64_t> expires_in) {
  // Worked out before the update starts: a lifetime out of range returns its error here and leaves
  // the stored tokens as they were.
  TRY_ASSIGN(int64_t expires, expiry(expires_in, kSalesforceDefaultLifetime));
  // All four fields change in one update, so a reader does not meet a new access token beside an
  // old expiry.
  return update_config(app, [&](Config& c) -> Result<void> {
    c.salesforce_access_token = access_token;
    c.salesforce_refresh_token = refresh_token;
    c.salesforce_base_url = base_url;
    c.salesforce_token_expires = expires;
    return ok();
  });
}

// Like the Salesforce getter, a single load for a matching set; there is no base URL in this one.
HubspotTokens load_hubspot_tokens(const platform::App& app) {
  Config c = load_config(app);
  return HubspotTokens{c.hubspot_access_token, c.hubspot_refresh_token, c.hubspot_token_expires};
}

Result<void> save_hubspot_tokens(const platform::App& app, const std::string& access_token,
                                 const std::string& refresh_token,
                                 std::optional<int64_t> expires_in) {
  // The stored value is a point in time, not a lifetime: expires_in 1800 stores now + 1800, and an
  // absent one now + 21600.
  TRY_ASSIGN(int64_t expires, expiry(expires_in, kHubspotDefaultLifetime));
  return update_config(app, [&](Config& c) -> Result<void> {
    c.hubspot_access_token = access_token;
    c.hubspot_refresh_token = refresh_token;
    c.hubspot_token_expires = expires;
    return ok();
  });
}

}  // namespace config
