// CRM integration: what other subsystems may use.
//
// Sign-in (OAuth 2.0 authorization code with PKCE through the default browser
// and a loopback listener), token refresh, record creation and the Salesforce
// and HubSpot queries. Every function here blocks its calling thread for its
// network waits (a sign-in up to 300 s): call it from a task, never from the UI
// thread. All functions are thread-safe; none keeps state between calls apart
// from the settings file, the values read from `.env` and the one sign-in
// that waits for its browser.
//
//   auto tokens = crm::crm_authorize(app, "SALESFORCE");
//   if (!tokens.ok()) return tokens.error();
//   auto soql = crm::build_soql_query(message, "SALESFORCE", history);
//   auto body = crm::crm_query_salesforce(tokens->access_token, tokens->base_url, soql);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"

namespace crm {

using platform::Result;

// The tokens of a sign-in or refresh.
struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::string base_url;  // the provider's API base address for this account
  std::optional<int64_t> expires_in;  // lifetime in seconds, as the provider stated it
};
// {"access_token","refresh_token","base_url","expires_in"} in that order;
// expires_in null when absent.
nlohmann::ordered_json to_json(const OAuthTokens& tokens);

// Where a provider's API base address comes from after a sign-in.
struct BaseUrlSource {
  enum class Kind { kTokenField, kEnvVar };
  Kind kind;
  std::string_view name;  // the token-response member or the variable
};

// One provider's sign-in settings: names of its variables and its contact path.
struct ProviderConfig {
  BaseUrlSource base_url_source;
  std::string_view client_id_var;  // read only when neither the settings nor the build give one
  std::string_view scopes_var;
  std::string_view auth_url_var;
  std::string_view token_url_var;
  std::string_view contact_path;
};

// "SALESFORCE", "HUBSPOT", "ZOHO", "DYNAMICS" (exact, upper case). A new map per call.
std::map<std::string, ProviderConfig> crm_provider_table();

// Reads the `.env` of the program's folder (else the first one found upward
// from the working folder) into the CRM variables, in place of what the
// previous read gave, and lists their names on standard error. Every path
// that reads a CRM variable (a sign-in, a read-mode question) calls it
// first, so `.env` counts from the first question after a start. Fails only
// when the program's folder is unknown.
Result<void> load_crm_env();

// HS_API_BASE_URL when set (an empty value included), else the HubSpot API default.
std::string default_hubspot_base_url();

// Opens a URL in the user's browser; the default is the system's default handler.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;

// Limits of one CRM request (a token request, a query, a record creation):
// a provider that accepts and never answers cannot hold its caller, nor the
// text chat's ask behind it, and one whose reply has no end cannot fill the
// memory. A reply larger than `reply_bytes` (announced or as it arrives)
// ends the request with a text that names the bound.
struct RequestLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds total = std::chrono::seconds(60);
  size_t reply_bytes = size_t{16} << 20;
};

struct SignInOptions {
  BrowserOpener open_browser;  // empty: platform::open_with_default_handler
  std::chrono::milliseconds callback_wait = std::chrono::seconds(300);
  RequestLimits requests;  // of its token requests, and of the text chat's queries
};

// Stored Salesforce/HubSpot tokens while usable, else a browser sign-in; after
// a Salesforce sign-in its tokens, after a HubSpot one the client secret and
// the tokens are saved to the settings. A sign-in started while another waits
// for its browser ends that one ("replaced by a new sign-in").
Result<OAuthTokens> crm_authorize(platform::App& app, const std::string& provider_name,
                                  const SignInOptions& options = {});

// Trades a HubSpot refresh token for new tokens; stores nothing. A success
// reply past the limits' bound: "Token refresh request failed: the reply
// ..."; an error status is told by its status whatever its size.
Result<OAuthTokens> refresh_hubspot_token(platform::App& app, const std::string& refresh_token,
                                          const RequestLimits& limits = {});

// One SOQL query; the response body unchanged on 2xx. No answer within the
// limits: "Query request failed: Salesforce did not answer (...)"; a 2xx
// reply past their bound: "Failed to read response: the reply ..."; any
// other status is told by its status, with the body as far as the bound.
Result<std::string> crm_query_salesforce(const std::string& access_token,
                                         const std::string& base_url,
                                         const std::string& soql_query,
                                         const RequestLimits& limits = {});

// One HubSpot search (or count) for a question. A count counts every record
// of the type unless the question names one by a phrase ("named smith",
// "called Acme", "last name Doe", in any case). A search or count refused
// with 401 fails with a text beginning "TOKEN_EXPIRED:". No answer within the
// limits: "HubSpot search request failed: HubSpot did not answer (...)" (or
// "HubSpot count request failed: ..."); a 2xx reply past their bound:
// "Failed to read response: the reply ..."; any other status is told by its
// status, with the body as far as the bound.
Result<std::string> crm_query_hubspot(const std::string& access_token, const std::string& base_url,
                                      const std::string& object_type, const std::string& question,
                                      const RequestLimits& limits = {});

// Whether crm_query_hubspot failed because HubSpot did not answer in time.
bool hubspot_did_not_answer(const std::string& error);

// Whether a chat question asks HubSpot how many records there are: it holds
// "how many", "count", "total" or "number of" as whole words, in any case
// ("account", "country" and "discount" hold none; "the phone number of Jane
// Doe" asks for a number a record holds).
bool is_count_question(const std::string& question);
// The same for a Salesforce question, which asks for a count only with "how
// many", "number of" or "count of": "the total amount of the Acme
// opportunity" asks for a record's field.
bool is_salesforce_count_question(const std::string& question);

// For a count question ("how many deals do I have?") the object type it
// counts: "Contact", "Company", "Deal" or "Ticket" as named first in the
// question, "Contact" when it names none. Nothing for other questions.
std::optional<std::string> hubspot_count_type(const std::string& question);

// The SOQL query for a chat question: only fields the queried object has,
// and a name the question gives compared with that object's own name field
// (LastName of a Lead or Contact, Name of an Opportunity, Subject of a
// Case): a last-name phrase, the word after "named" or "called" in any
// case, else the first capitalised name. The provider name is not used.
// Never fails.
std::string build_soql_query(const std::string& question, const std::string& provider_name,
                             const std::vector<nlohmann::json>& history);

// A Salesforce count question's SOQL: "SELECT COUNT() FROM <type>", with a
// name condition only when the question itself names one (the history is
// not read), so the answer's totalSize is the whole number. Nothing for
// other questions.
struct SoqlCount {
  std::string object_type;  // "Contact", "Lead", "Opportunity" or "Case"
  std::string query;
};
std::optional<SoqlCount> build_soql_count_query(const std::string& question);

// The fields of a confirmed record, in the command's argument order.
struct CrmRecordInput {
  std::string provider_name;
  std::string access_token;
  std::string base_url;
  std::string object_type;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string subject;
  std::string description;
  std::string start_date_time;
  std::string end_date_time;
  std::string location;
  int32_t duration_in_minutes = 0;
  std::string event_type;
  bool is_all_day_event = false;

  // Fields of the confirmed record that the arguments above do not carry.
  // Each one given (and not blank) fills its field of the created record;
  // one left out keeps the field's fixed default, except the Opportunity's
  // amount and probability, which are then not sent at all.
  std::optional<std::string> department;       // Salesforce Contact
  std::optional<std::string> lead_source;      // Lead
  std::optional<std::string> status;           // Lead, Task, Case
  std::optional<std::string> name;             // Opportunity
  std::optional<double> amount;                // Opportunity
  std::optional<std::string> stage_name;       // Opportunity
  std::optional<std::string> close_date;       // Opportunity
  std::optional<std::string> next_step;        // Opportunity
  std::optional<std::string> type;             // Opportunity, Task, Case
  std::optional<double> probability;           // Opportunity
  std::optional<std::string> priority;         // Task, Case
  std::optional<std::string> origin;           // Case
  std::optional<std::string> activity_date;    // Task
  std::optional<std::string> lifecycle_stage;  // HubSpot Contact
};

// Fails with the refusal that record creation gives when `provider` cannot
// create records of `object_type` (HubSpot creates contacts only).
Result<void> check_creatable_object_type(const std::string& provider,
                                         const std::string& object_type);

// Creates one record, then queues the "crm_record_created" webhook post and
// answers without waiting for it. Gives the CRM's response body. HubSpot
// records are contacts only: another object type fails before any request.
// No answer within the limits: "<provider> did not answer (...)"; a reply
// past their bound: "<provider>: the reply ...".
Result<std::string> create_crm_record(platform::App& app, const CrmRecordInput& input,
                                      const RequestLimits& limits = {});

// The fields create_crm_record would send for `input` today, by the CRM's own
// keys and with the values it sends (defaults included); what the record
// confirmation shows. Sends nothing and ignores the token and base URL; fails
// as create_crm_record does before any request.
Result<nlohmann::json> crm_record_preview(const CrmRecordInput& input);

}  // namespace crm
