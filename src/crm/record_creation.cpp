/*
 * Creates a record at a CRM provider from the fields of one input form. style_for checks the
 * provider and object type and picks a row of kStyles; that row's functions turn the input into
 * the provider's field names and wrap them in the body it expects. build_record_request adds the
 * URL and headers, and create_crm_record sends the result and, on success, passes a summary to the
 * webhook. crm_record_preview uses the same field functions without sending, so both follow the
 * same mapping.
 */
#include "crm/record_creation.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "crm/crm_http.h"
#include "platform/json_reader.h"
#include "webhook/webhook.h"

namespace crm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::err;

void out_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Flushed at once, so the line also shows up promptly when stdout is a pipe or a file.
  std::fflush(stdout);
}

// Leaves the key out for an empty value. Fields assigned directly, such as Email, are sent even
// when they are empty.
void put_when_set(json& body, const char* key, const std::string& value) {
  if (!value.empty()) body[key] = value;
}

bool blank(const std::string& s) {
  // True for an empty text as well, since nothing is found in it either.
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The page sends a Lead's company in endDateTime; a person's name stands in
// only when it sent none, since Salesforce requires the field.
std::string lead_company(const CrmRecordInput& in) {
  if (!blank(in.end_date_time)) return in.end_date_time;
  if (in.first_name.empty() && in.last_name.empty()) return "Unknown Company";
  return in.first_name + " " + in.last_name;
}

std::string or_default(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// A confirmed field when given, else the fixed default.
std::string given_or(const std::optional<std::string>& v, const std::string& fallback) {
  return v && !blank(*v) ? *v : fallback;
}

// A number the conversation gave; none is made up when it gave none. Whole
// numbers go out as integers; one that is not finite has no JSON form and
// is left out too.
void put_number(json& body, const char* key, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return;
  const double d = *v;
  // The limits keep the cast well inside int64 and inside the range where a double holds whole
  // numbers exactly. 50000.0 goes out as 50000, and 12.5 stays 12.5.
  if (d > -1e15 && d < 1e15 && d == std::trunc(d)) {
    body[key] = static_cast<int64_t>(d);
  } else {
    body[key] = d;
  }
}

void put_given(json& body, const char* key, const std::optional<std::string>& v) {
  if (v && !blank(*v)) body[key] = *v;
}

// The page reuses a few inputs for different fields, depending on the type. subject is the phone
// of a Lead or Contact, the name of an Opportunity and the subject of a Case, Task or Event;
// start_date_time is a job title for a Lead or Contact and otherwise a date. Where an optional
// field of its own exists, such as close_date or department, it wins over the reused input.
// record_summary follows the same mapping, so change the two together.
json salesforce_fields(const CrmRecordInput& in, const std::string& today) {
  const std::string& type = in.object_type;
  json b = json::object();
  if (type == "Lead") {
    b["Company"] = lead_company(in);
    b["Description"] = or_default(in.description, "Lead created from CRM integration");
    b["Email"] = in.email;
    b["FirstName"] = in.first_name;
    b["LastName"] = in.last_name;
    b["LeadSource"] = given_or(in.lead_source, "Web");
    put_when_set(b, "Phone", in.subject);
    b["Status"] = given_or(in.status, "Open - Not Contacted");
    put_when_set(b, "Title", in.start_date_time);
  } else if (type == "Opportunity") {
    put_number(b, "Amount", in.amount);
    // The confirmed date comes first, then the page's date; crm_record_date turns an empty or
    // unreadable one into today, so the key always holds a text.
    b["CloseDate"] = crm_record_date(given_or(in.close_date, in.start_date_time), today);
    b["Description"] = or_default(in.description, "Opportunity created from CRM integration");
    b["Name"] = given_or(in.name, or_default(in.subject, "New Opportunity"));
    // The confirmed next step or else the page's end field; with both empty the key is left out.
    put_when_set(b, "NextStep", given_or(in.next_step, in.end_date_time));
    put_number(b, "Probability", in.probability);
    b["StageName"] = given_or(in.stage_name, "Prospecting");
    b["Type"] = given_or(in.type, "New Business");
  } else if (type == "Case") {
    b = {{"Description", in.description}, {"Origin", given_or(in.origin, "Email")},
         {"Priority", given_or(in.priority, "Medium")}, {"Status", given_or(in.status, "New")},
         {"Subject", in.subject}};
    // Type has no default here: it is sent only when the conversation gave one.
    put_given(b, "Type", in.type);
  } else if (type == "Task") {
    b = {{"ActivityDate", crm_record_date(given_or(in.activity_date, in.start_date_time), today)},
         {"Description", in.description}, {"Priority", given_or(in.priority, "Normal")},
         {"Status", given_or(in.status, "In Progress")}, {"Subject", in.subject}};
    put_given(b, "Type", in.type);
  } else if (type == "Event") {
    b["Description"] = in.description;
    b["DurationInMinutes"] = in.duration_in_minutes;
    // An empty end or location goes out as JSON null with its key kept, not as an empty text.
    b["EndDateTime"] = in.end_date_time.empty() ? json(nullptr) : json(in.end_date_time);
    b["IsAllDayEvent"] = in.is_all_day_event;
    b["Location"] = in.location.empty() ? json(nullptr) : json(in.location);
    b["StartDateTime"] = in.start_date_time;
    b["Subject"] = in.subject;
  } else if (type == "Contact") {
    put_when_set(b, "Department", given_or(in.department, in.end_date_time));
    put_when_set(b, "Description", in.description);
    b["Email"] = in.email;
    b["FirstName"] = in.first_name;
    b["LastName"] = in.last_name;
    put_when_set(b, "Phone", in.subject);
    put_when_set(b, "Title", in.start_date_time);
  } else {
    // Other types get the basic person fields, in step with salesforce_path, which sends them to
    // the contact path.
    b = {{"Email", in.email}, {"FirstName", in.first_name}, {"LastName", in.last_name}};
  }
  return b;
}

// The unnamed parameter is the date, which only the Salesforce fields need; it stays so that the
// function fits the pointer type in ProviderRequestStyle.
json hubspot_fields(const CrmRecordInput& in, const std::string&) {
  json p = {{"email", in.email}, {"firstname", in.first_name}, {"lastname", in.last_name}};
  if (in.object_type == "Contact") {
    put_when_set(p, "company", in.end_date_time);
    put_when_set(p, "jobtitle", in.start_date_time);
    put_when_set(p, "phone", in.subject);
    put_given(p, "lifecyclestage", in.lifecycle_stage);
  }
  return p;
}

json zoho_fields(const CrmRecordInput& in, const std::string&) {
  return {{"Email", in.email}, {"First_Name", in.first_name}, {"Last_Name", in.last_name}};
}

json dynamics_fields(const CrmRecordInput& in, const std::string&) {
  return {{"emailaddress1", in.email}, {"firstname", in.first_name}, {"lastname", in.last_name}};
}

json bare(json fields) { return fields; }
json hubspot_envelope(json fields) { return {{"properties", std::move(fields)}}; }
// json::array makes the one-element list explicit, so the body is an object whose "data" holds an
// array with the single record.
json zoho_envelope(json fields) { return {{"data", json::array({std::move(fields)})}}; }

// What differs between the providers: the authorization scheme, extra
// headers, whether object types have paths of their own, the record's fields
// and the envelope of the body around them.
struct ProviderRequestStyle {
  const char* provider;
  const char* display;
  // Ends in a blank, because the access token is appended directly behind it.
  const char* auth_scheme;
  bool accept_json;
  bool typed_paths;
  json (*fields)(const CrmRecordInput&, const std::string& today);
  json (*envelope)(json fields);
};

// The names must match the keys of crm_provider_table: style_for wants a provider in both, so one
// that is added only to the table is refused with an error. The order of values in a row is the
// order of the struct's members.
constexpr ProviderRequestStyle kStyles[] = {
    {"SALESFORCE", "Salesforce", "Bearer ", false, true, salesforce_fields, bare},
    {"HUBSPOT", "HubSpot", "Bearer ", false, false, hubspot_fields, hubspot_envelope},
    {"ZOHO", "Zoho", "Zoho-oauthtoken ", false, false, zoho_fields, zoho_envelope},
    {"DYNAMICS", "Dynamics", "Bearer ", true, false, dynamics_fields, bare},
};

// Checks the provider first and the object type last, before any field is built. The pointer leads
// into the constant table, so it stays valid and nobody has to free it.
Result<const ProviderRequestStyle*> style_for(const CrmRecordInput& input) {
  if (crm_provider_table().count(input.provider_name) == 0) return err("Unknown provider");
  const ProviderRequestStyle* style = nullptr;
  for (const auto& s : kStyles) {
    if (input.provider_name == s.provider) style = &s;
  }
  if (style == nullptr) return err("create_contact not defined for this provider");
  auto creatable = check_creatable_object_type(input.provider_name, input.object_type);
  if (!creatable.ok()) return std::move(creatable).take_error();
  return style;
}

// The line a Salesforce Lead or Opportunity creation prints first.
void announce(const CrmRecordInput& in, const json& fields) {
  if (in.provider_name != "SALESFORCE") return;
  if (in.object_type == "Lead") {
    // Reading through a const json requires the key to exist and to be a text. salesforce_fields
    // always sets Description for a Lead, and Name, Description and CloseDate for an Opportunity;
    // keep that so when changing it.
    out_line("Creating Lead with Name: '" + or_default(in.subject, "New Lead") +
             "', Description: '" + fields["Description"].get<std::string>() + "', Email: '" +
             in.email + "', Phone: '" + in.subject + "'");
  } else if (in.object_type == "Opportunity") {
    out_line("Creating Opportunity with Name: '" + fields["Name"].get<std::string>() +
             "', Description: '" + fields["Description"].get<std::string>() + "', CloseDate: '" +
             fields["CloseDate"].get<std::string>() + "'");
  }
}

std::string salesforce_path(const std::string& object_type, std::string_view contact_path) {
  // These five types have the path that ends in their own name, as in
  // "/services/data/v61.0/sobjects/Task". Contact and everything else take the contact path from
  // the provider table.
  for (const char* t : {"Lead", "Opportunity", "Case", "Task", "Event"}) {
    if (object_type == t) return std::string("/services/data/v61.0/sobjects/") + t;
  }
  return std::string(contact_path);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The provider paths begin with "/", so a base address ending in "/" would otherwise give a
  // double slash.
  return s;
}

}  // namespace

std::string utc_date_text(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The date is the UTC one, which near midnight can differ from the user's local date. gmtime_r
  // fills the caller's struct, so concurrent calls do not share a buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Brings a date to YYYY-MM-DD. Ten characters with two dashes are returned unchanged, and the
// parsing and range checks below concern other shapes only. "2025-3-7" becomes "2025-03-07", while
// "2025-03-07T10:00" has text left over after the day and gives today.
std::string crm_record_date(const std::string& text, const std::string& today) {
  size_t dashes = 0;
  for (char c : text) dashes += c == '-' ? 1 : 0;
  if (text.size() == 10 && dashes == 2) return text;
  if (text.empty()) return today;
  // Year, month and day as digit runs separated by "-", nothing else.
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '-') return today;
      ++i;
    }
    size_t start = i;
    long value = 0;
    // At most four digits for the year and two for month and day, which also keeps the value
    // small. In "2025-123-1" the month stops at 12, the next character is not "-", and the result
    // is today.
    size_t max_digits = k == 0 ? 4 : 2;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < max_digits) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // A part without any digit, as in "2025--7", is not a date.
    if (i == start) return today;
    parts[k] = static_cast<int>(value);
  }
  if (i != text.size()) return today;
  int y = parts[0], m = parts[1], d = parts[2];
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return today;
  // Century years are leap years only when divisible by 400. "2024-2-29" becomes "2024-02-29", but
  // for "2023-2-29" the last day is 28, so today is returned.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > last) return today;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

Result<void> check_creatable_object_type(const std::string& provider,
                                         const std::string& object_type) {
  // Only HubSpot is limited here, since its fields and its path describe a contact whatever type
  // was asked for.
  if (provider == "HUBSPOT" && object_type != "Contact") {
    return err("HubSpot records can only be created as contacts; " + object_type +
               " is not supported. Choose Contact as the object type.");
  }
  return platform::ok();
}

// Returns the fields without the provider's envelope. The date is a parameter, so the result
// depends on the arguments alone.
Result<json> record_fields(const CrmRecordInput& input, const std::string& today) {
  TRY_ASSIGN(const ProviderRequestStyle* style, style_for(input));
  return style->fields(input, today);
}

Result<RecordRequest> build_record_request(const CrmRecordInput& input, const std::string& today) {
  TRY_ASSIGN(const ProviderRequestStyle* style, style_for(input));
  // Copied into a string of its own because the table is a temporary that is gone after this
  // statement. at() finds the key, as style_for has already checked it.
  std::string contact_path(crm_provider_table().at(input.provider_name).contact_path);
  std::string path = style->typed_paths ? salesforce_path(input.object_type, contact_path)
                                        : contact_path;
  RecordRequest r;
  r.display = style->display;
  r.url = without_trailing_slashes(input.base_url) + path;
  r.headers = {{"Authorization", style->auth_scheme + input.access_token},
               {"Content-Type", "application/json"}};
  if (style->accept_json) r.headers.push_back({"Accept", "application/json"});
  json fields = style->fields(input, today);
  // Has to run before the next statement, which moves the fields into the body.
  announce(input, fields);
  r.body = style->envelope(std::move(fields));
  return r;
}

// The record as the webhook reports it, with keys in the order written here. It holds the input's
// values rather than the body sent: an empty Lead description stays empty instead of taking the
// default text, and a date such as "2025-3-7" is not rewritten.
ordered_json record_summary(const CrmRecordInput& in) {
  const std::string& type = in.object_type;
  if (type == "Lead") {
    return {{"Company", lead_company(in)}, {"Description", in.description}, {"Email", in.email},
            {"FirstName", in.first_name},  {"LastName", in.last_name},     {"Phone", in.subject},
            {"Title", in.start_date_time}};
  }
  if (type == "Opportunity") {
    return {{"CloseDate", given_or(in.close_date, in.start_date_time)},
            {"Description", in.description},
            {"Name", given_or(in.name, or_default(in.subject, "New Opportunity"))}};
  }
  if (type == "Case") return {{"Description", in.description}, {"Subject", in.subject}};
  if (type == "Task") {
    return {{"ActivityDate", given_or(in.activity_date, in.start_date_time)},
            {"Description", in.description},
            {"Subject", in.subject}};
  }
  if (type == "Event") {
    return {{"Description", in.description}, {"DurationInMinutes", in.duration_in_minutes},
            {"EndDateTime", in.end_date_time}, {"Location", in.location},
            {"StartDateTime", in.start_date_time}, {"Subject", in.subject}};
  }
  if (type == "Contact") {
    return {{"Department", given_or(in.department, in.end_date_time)}, {"Description", in.description},
            {"Email", in.email},              {"FirstName", in.first_name},
            {"LastName", in.last_name},       {"Phone", in.subject},
            {"Title", in.start_date_time}};
  }
  return {{"Email", in.email}, {"FirstName", in.first_name}, {"LastName", in.last_name}};
}

// Looks only at the top level, for "id" and, when that key is absent, for "Id". An answer that is
// not a JSON object, or an id that is not a text, gives an empty string rather than an error.
std::string record_id_of(const std::string& body) {
  json doc = platform::parse_json_or_discarded<json>(body);
  if (!doc.is_object()) return "";
  auto it = doc.find("id");
  if (it == doc.end()) it = doc.find("Id");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<json> crm_record_preview(const CrmRecordInput& input) {
  return record_fields(input, utc_date_text(std::chrono::system_clock::now()));
}

Result<std::string> create_crm_record(platform::App& app, const CrmRecordInput& input,
                                      const RequestLimits& limits) {
  // Provider and type errors return from here, before anything is sent.
  TRY_ASSIGN(RecordRequest built,
             build_record_request(input, utc_date_text(std::chrono::system_clock::now())));
  platform::http::Request req;
  req.method = "POST";
  req.url = built.url;
  req.headers = built.headers;
  // With the replace handler, invalid UTF-8 in the input becomes the replacement character; the
  // default handler would throw from dump.
  req.body = built.body.dump(-1, ' ', false, json::error_handler_t::replace);
  Exchange ex = exchange(std::move(req), limits);
  // Both of these outcomes are dealt with before the status is looked at, as neither leaves a
  // complete answer to judge.
  if (ex.outcome == Exchange::Outcome::kNoResponse) return err(no_answer_text(ex, built.display));
  if (ex.outcome == Exchange::Outcome::kTooLarge) return err(built.display + ": " + ex.error);
  std::string body = body_text_or_empty(ex);
  if (!ex.response.success()) {
    // The provider's own answer is part of the error, since it usually names the field it
    // rejected.
    return err(built.url + " -> HTTP " + ex.response.status_text() + ": " + body);
  }
  ordered_json data;
  data["object_type"] = input.object_type;
  data["provider"] = input.provider_name;
  data["record"] = record_summary(input);
  // May be empty when the answer holds no id at its top level; the record still counts as created
  // and is reported.
  data["record_id"] = record_id_of(body);
  webhook::send_zapier_webhook(app, "crm_record_created", data);
  // The caller gets the provider's answer as received, not the summary.
  return body;
}

}  // namespace crm
