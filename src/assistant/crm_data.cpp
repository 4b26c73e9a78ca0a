#include "assistant/crm_data.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "platform/json_reader.h"
#include "assistant/log_excerpt.h"
#include "platform/unicode.h"

namespace assistant {
namespace {

using Json = nlohmann::json;

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds left before `expires`, when it lies in the future. Computed without
// overflow for any stored value.
std::optional<int64_t> seconds_left(int64_t expires) {
  int64_t now = now_seconds();
  if (expires <= now) return std::nullopt;
  return expires - now;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool non_empty_string(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string block(std::string_view name, const std::string& body) {
  return "\n\n=== " + std::string(name) + " DATA ===\n" + body + "\n=== END " + std::string(name) +
         " DATA ===\n";
}

constexpr char kNoRecords[] = "No records found matching the query.";

// The data text of a count: "You have 12 Contact in Salesforce."
std::string count_block(std::string_view name, std::string_view display, const std::string& count,
                        const std::string& object) {
  return block(name, "You have " + count + " " + object + " in " + std::string(display) + ".");
}

// A non-negative JSON integer as text.
std::optional<std::string> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return std::to_string(v.get<int64_t>());
  return std::nullopt;
}

// The Salesforce data text of one query answer, or "" when the body is not
// JSON or has no records array.
std::string salesforce_answer(const std::string& body) {
  line("DEBUG: Query successful, result length: " + std::to_string(body.size()) + " bytes");
  Json parsed = platform::parse_json_or_discarded<Json>(body);
  if (parsed.is_discarded()) return "";
  line("DEBUG: Parsed JSON, looking for records...");
  line("DEBUG: Full query response (first 500 chars): " +
       std::string(platform::unicode::first_characters(body, 500)));
  if (!parsed.is_object()) return "";
  auto records = parsed.find("records");
  if (records == parsed.end() || !records->is_array()) return "";
  line("DEBUG: Found " + std::to_string(records->size()) + " records");
  if (records->empty()) return block("SALESFORCE", kNoRecords);
  std::vector<std::string> lines;
  for (const Json& record : *records) lines.push_back(salesforce_record_line(record));
  return block("SALESFORCE", join(lines, "\n\n"));
}

// The count block of a COUNT() answer (its totalSize), or "" when the body
// is not JSON or has no usable totalSize.
std::string salesforce_count_answer(const std::string& body, const std::string& object) {
  line("DEBUG: Query successful, result length: " + std::to_string(body.size()) + " bytes");
  Json parsed = platform::parse_json_or_discarded<Json>(body);
  if (!parsed.is_object()) return "";
  auto total = parsed.find("totalSize");
  if (total == parsed.end()) return "";
  auto n = whole_number(*total);
  return n ? count_block("SALESFORCE", "Salesforce", *n, object) : "";
}

void save_hubspot(platform::App& app, const crm::OAuthTokens& t, const char* warning) {
  auto saved = config::save_hubspot_tokens(app, t.access_token, t.refresh_token, t.expires_in);
  if (!saved.ok()) line(warning + saved.error());
}

constexpr char kRefreshWarning[] = "Warning: Failed to save refreshed tokens: ";

// The question's client id, token address, API base and secret come from
// `.env` as the sign-in's do, also when no sign-in ran since the start.
void reload_crm_env() {
  auto loaded = crm::load_crm_env();
  if (!loaded.ok()) line("⚠️ " + loaded.error());
}

// What the HubSpot queries of one message have met so far.
struct HubspotRound {
  // A refresh failed or did not answer: the next would meet the same
  // endpoint with the same refresh token, and a silent one would hold the
  // message for its whole limit once per object type.
  bool refresh_failed = false;
  bool answered = false;  // some query got a reply with a 2xx status
  std::optional<std::string> first_error;

  void failed(const std::string& error) {
    if (!first_error) first_error = error;
  }
  // The data text when no query was answered: nothing was searched, so
  // "no records" would tell the chat service something nobody found out.
  std::string unanswered_note() const {
    return "\n\nNote: Could not query HubSpot data. Error: " + first_error.value_or("") +
           ". Please ensure you are authenticated.\n";
  }
};

// The stored token when unexpired, else a refreshed one, else a sign-in's,
// else the stored one as it is (the queries then tell whether it still works).
std::optional<std::string> hubspot_token(platform::App& app, const crm::SignInOptions& sign_in,
                                         HubspotRound& round) {
  config::HubspotTokens stored = config::load_hubspot_tokens(app);
  if (stored.access_token && stored.expires) {
    if (auto left = seconds_left(*stored.expires)) {
      line("Using cached HubSpot token (expires in " + std::to_string(*left) + " seconds)");
      return stored.access_token;
    }
  }
  config::HubspotTokens again = config::load_hubspot_tokens(app);
  if (again.refresh_token) {
    line("Attempting to refresh HubSpot token...");
    auto refreshed = crm::refresh_hubspot_token(app, *again.refresh_token, sign_in.requests);
    if (refreshed.ok()) {
      line("✅ Successfully refreshed HubSpot token");
      save_hubspot(app, *refreshed, kRefreshWarning);
      return refreshed->access_token;
    }
    line("⚠️ Token refresh failed: " + refreshed.error() + ", will try full OAuth");
    round.refresh_failed = true;
  }
  line("No valid cached token, authenticating with HubSpot...");
  // The sign-in stores its tokens itself.
  auto signed_in = crm::crm_authorize(app, "HUBSPOT", sign_in);
  if (signed_in.ok()) return signed_in->access_token;
  // Its note would be replaced by the loop's block, or by the no-token note.
  line("HubSpot auth error: " + signed_in.error());
  return stored.access_token;
}

// The items of a `results` array that is present and not empty.
const Json* results_of(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("results");
  if (it == answer.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// The count of a count answer: `is_count_query` true and a non-negative integer `count`.
std::optional<std::string> count_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto flag = answer.find("is_count_query");
  auto count = answer.find("count");
  if (flag == answer.end() || *flag != true || count == answer.end()) return std::nullopt;
  return whole_number(*count);
}

// One object type's query after its token was refused (`refused`): a
// refresh, then one retry. The retry's reply, else `refused` when no refresh
// could be made, else the retry's error.
platform::Result<std::string> retry_after_refresh(platform::App& app, const std::string& base,
                                                  const std::string& object,
                                                  const std::string& message,
                                                  const std::string& refused,
                                                  const crm::RequestLimits& limits,
                                                  HubspotRound& round) {
  line("DEBUG: Token expired for " + object + ", attempting refresh...");
  if (round.refresh_failed) {
    line("DEBUG: A token refresh of this message already failed, skipping " + object);
    return platform::err(refused);
  }
  config::HubspotTokens stored = config::load_hubspot_tokens(app);
  if (!stored.refresh_token) {
    line("DEBUG: No refresh token available for " + object);
    return platform::err(refused);
  }
  auto refreshed = crm::refresh_hubspot_token(app, *stored.refresh_token, limits);
  if (!refreshed.ok()) {
    line("DEBUG: Token refresh failed: " + refreshed.error() + ", skipping " + object);
    round.refresh_failed = true;
    return platform::err(refused);
  }
  line("✅ Successfully refreshed token, retrying query...");
  save_hubspot(app, *refreshed, kRefreshWarning);
  auto retry = crm::crm_query_hubspot(refreshed->access_token, base, object, message, limits);
  if (!retry.ok()) line("DEBUG: Error querying " + object + " after refresh: " + retry.error());
  return retry;
}

bool token_expired(const std::string& error) { return error.find("TOKEN_EXPIRED") != std::string::npos; }

struct ObjectReply {
  platform::Result<std::string> reply;
  bool after_refresh = false;
};

// One object type's query, with its retry when the token was refused. An
// answer counts in `round`, and so does the first error.
ObjectReply query_object(platform::App& app, const std::string& base, const std::string& token,
                         const std::string& object, const std::string& message,
                         const crm::RequestLimits& limits, HubspotRound& round) {
  ObjectReply out{crm::crm_query_hubspot(token, base, object, message, limits)};
  if (!out.reply.ok() && token_expired(out.reply.error())) {
    out.after_refresh = true;
    out.reply = retry_after_refresh(app, base, object, message, out.reply.error(), limits, round);
  } else if (!out.reply.ok()) {
    line(std::string("DEBUG: Error querying ") + object + ": " + out.reply.error());
  }
  if (out.reply.ok()) {
    round.answered = true;
  } else {
    round.failed(out.reply.error());
  }
  return out;
}

// A count question asks about the one object type it names.
std::string hubspot_count_context(platform::App& app, const std::string& base,
                                  const std::string& token, const std::string& object,
                                  const std::string& message, const crm::RequestLimits& limits,
                                  HubspotRound& round) {
  line("DEBUG: Counting HubSpot " + object + " for: " + log_excerpt(message));
  ObjectReply answer = query_object(app, base, token, object, message, limits, round);
  if (!answer.reply.ok()) return round.unanswered_note();
  if (auto n = count_of(platform::parse_json_or_discarded<Json>(*answer.reply))) {
    return count_block("HUBSPOT", "HubSpot", *n, object);
  }
  return block("HUBSPOT", kNoRecords);
}

}  // namespace

std::string salesforce_record_line(const Json& record) {
  static const Json kEmpty = Json::object();
  const Json& r = record.is_object() ? record : kEmpty;
  line("DEBUG: Processing record: " + compact(record));
  std::vector<std::string> parts;
  auto get = [&r](const char* key) -> const Json* {
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };

  if (const Json* name = get("Name"); name && name->is_string()) {
    parts.push_back("Name: " + name->get<std::string>());
  }
  if (const Json* title = get("Title"); title && non_empty_string(*title)) {
    parts.push_back("Title: " + title->get<std::string>());
  }
  const Json* email = get("Email");
  if (email == nullptr) {
    line("DEBUG: Email field missing");
  } else if (email->is_null()) {
    line("DEBUG: Email is null");
  } else if (non_empty_string(*email)) {
    parts.push_back("Email: " + email->get<std::string>());
    line("DEBUG: Found Email: " + email->get<std::string>());
  } else {
    line("DEBUG: Email field has unexpected type");
  }

  const Json* phone = nullptr;
  for (const char* key : {"Phone", "phone", "MobilePhone", "HomePhone", "WorkPhone"}) {
    if ((phone = get(key)) != nullptr) break;
  }
  if (phone == nullptr) {
    Json keys = Json::array();
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    line("DEBUG: Phone field missing - checking raw record keys: " + compact(keys));
  } else if (phone->is_null()) {
    line("DEBUG: Phone is null");
  } else if (non_empty_string(*phone)) {
    parts.push_back("Phone: " + phone->get<std::string>());
    line("DEBUG: Found Phone: " + phone->get<std::string>());
  } else {
    line("DEBUG: Phone field has unexpected type: " + compact(*phone));
  }

  if (const Json* company = get("Company"); company && company->is_string()) {
    parts.push_back("Company: " + company->get<std::string>());
  }
  if (const Json* account = get("Account"); account && account->is_object()) {
    auto name = account->find("Name");
    if (name != account->end() && name->is_string()) {
      parts.push_back("Account: " + name->get<std::string>());
    }
  }
  // Json objects iterate in ascending byte order of the key.
  for (auto it = r.begin(); it != r.end(); ++it) {
    const std::string& key = it.key();
    if (key == "Name" || key == "Email" || key == "Phone" || key == "Company" ||
        key == "attributes") {
      continue;
    }
    if (non_empty_string(*it)) parts.push_back(key + ": " + it->get<std::string>());
  }
  return join(parts, ", ");
}

std::string hubspot_result_line(const Json& item) {
  static constexpr std::array<std::pair<const char*, const char*>, 6> kFields = {{
      {"firstname", "First Name: "},
      {"lastname", "Last Name: "},
      {"email", "Email: "},
      {"phone", "Phone: "},
      {"company", "Company: "},
      {"jobtitle", "Job Title: "},
  }};
  std::vector<std::string> parts;
  if (item.is_object()) {
    auto props = item.find("properties");
    if (props != item.end() && props->is_object()) {
      for (const auto& [key, label] : kFields) {
        auto v = props->find(key);
        if (v != props->end() && non_empty_string(*v)) parts.push_back(label + v->get<std::string>());
      }
    }
  }
  return join(parts, ", ");
}

std::string salesforce_data_context(platform::App& app, const std::string& message,
                                    const std::vector<Json>& history, const std::string& provider,
                                    const crm::SignInOptions& sign_in) {
  reload_crm_env();
  std::string text;
  config::SalesforceTokens stored = config::load_salesforce_tokens(app);
  std::optional<std::string> token = stored.access_token;
  std::optional<std::string> base = stored.base_url;

  std::optional<int64_t> left;
  if (stored.access_token && stored.base_url && stored.expires) left = seconds_left(*stored.expires);
  if (left) {
    line("Using cached Salesforce token (expires in " + std::to_string(*left) + " seconds)");
  } else {
    line("No valid cached token, authenticating with Salesforce...");
    // The sign-in stores its tokens itself.
    auto signed_in = crm::crm_authorize(app, "SALESFORCE", sign_in);
    if (signed_in.ok()) {
      token = signed_in->access_token;
      base = signed_in->base_url;
    } else {
      line("Salesforce auth error: " + signed_in.error());
      text = "\n\nNote: Could not authenticate with Salesforce. Error: " + signed_in.error() +
             ". Please authenticate via CRM settings.\n";
    }
  }
  if (!token || !base) {
    return "\n\nNote: No valid Salesforce access token available. Please authenticate via CRM "
           "settings.\n";
  }

  // A count question counts on the server: a page of rows would say at most 10.
  const std::optional<crm::SoqlCount> count = crm::build_soql_count_query(message);
  const std::string soql = count ? count->query : crm::build_soql_query(message, provider, history);
  line("DEBUG: Generated SOQL query: " + soql);
  auto body = crm::crm_query_salesforce(*token, *base, soql, sign_in.requests);
  if (!body.ok()) {
    line("Salesforce query error: " + body.error());
    return "\n\nNote: Could not query Salesforce data. Error: " + body.error() +
           ". Please ensure you are authenticated.\n";
  }
  std::string found = count ? salesforce_count_answer(*body, count->object_type)
                            : salesforce_answer(*body);
  if (!found.empty()) return found;
  if (text.empty()) text = "\n\n=== SALESFORCE QUERY RESULTS ===\n" + *body + "\n=== END RESULTS ===\n";
  return text;
}

std::string hubspot_data_context(platform::App& app, const std::string& message,
                                 const crm::SignInOptions& sign_in) {
  reload_crm_env();
  const std::string base = crm::default_hubspot_base_url();
  HubspotRound round;
  std::optional<std::string> token = hubspot_token(app, sign_in, round);
  if (!token) {
    return "\n\nNote: No valid HubSpot access token available. Please authenticate via CRM "
           "settings.\n";
  }

  if (auto counted = crm::hubspot_count_type(message)) {
    return hubspot_count_context(app, base, *token, *counted, message, sign_in.requests, round);
  }

  std::vector<Json> results;
  for (const char* object : {"Contact", "Company", "Deal", "Ticket"}) {
    line(std::string("DEBUG: Querying HubSpot ") + object + " for: " + log_excerpt(message));
    ObjectReply answer = query_object(app, base, *token, object, message, sign_in.requests, round);
    if (!answer.reply.ok()) {
      // A HubSpot that let one search run out its limit would hold each of
      // the others for theirs: the question waits once, not once per type.
      if (crm::hubspot_did_not_answer(answer.reply.error())) break;
      continue;
    }
    const Json parsed = platform::parse_json_or_discarded<Json>(*answer.reply);
    if (const Json* items = results_of(parsed)) {
      line("DEBUG: Found " + std::to_string(items->size()) + " results in " + object +
           (answer.after_refresh ? " after refresh" : ""));
      for (const Json& item : *items) results.push_back(item);
    }
  }

  if (!round.answered) return round.unanswered_note();
  if (results.empty()) return block("HUBSPOT", kNoRecords);
  std::vector<std::string> lines;
  for (const Json& item : results) lines.push_back(hubspot_result_line(item));
  return block("HUBSPOT", join(lines, "\n\n"));
}

}  // namespace assistant
