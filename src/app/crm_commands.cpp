// The CRM commands: decode the arguments in their order, run the body.
#include "app/dispatcher.h"
#include "crm/crm.h"
#include "platform/close_holds.h"

namespace app {

namespace {

// The arguments of crm_create_contact in their order; the first bad key fails.
Result<crm::CrmRecordInput> record_input(CommandCall& c) {
  crm::CrmRecordInput in;
  TRY_ASSIGN(in.provider_name, c.text("providerName"));
  TRY_ASSIGN(in.access_token, c.text("accessToken"));
  TRY_ASSIGN(in.base_url, c.text("baseUrl"));
  TRY_ASSIGN(in.object_type, c.text("objectType"));
  TRY_ASSIGN(in.first_name, c.text("firstName"));
  TRY_ASSIGN(in.last_name, c.text("lastName"));
  TRY_ASSIGN(in.email, c.text("email"));
  TRY_ASSIGN(in.subject, c.text("subject"));
  TRY_ASSIGN(in.description, c.text("description"));
  TRY_ASSIGN(in.start_date_time, c.text("startDateTime"));
  TRY_ASSIGN(in.end_date_time, c.text("endDateTime"));
  TRY_ASSIGN(in.location, c.text("location"));
  TRY_ASSIGN(in.duration_in_minutes, c.i32("durationInMinutes"));
  TRY_ASSIGN(in.event_type, c.text("eventType"));
  TRY_ASSIGN(in.is_all_day_event, c.flag("isAllDayEvent"));
  // The confirmed record's own fields; a caller that sends none gets the defaults.
  TRY_ASSIGN(in.department, c.optional_text("department"));
  TRY_ASSIGN(in.lead_source, c.optional_text("leadSource"));
  TRY_ASSIGN(in.status, c.optional_text("status"));
  TRY_ASSIGN(in.name, c.optional_text("name"));
  TRY_ASSIGN(in.amount, c.optional_number("amount"));
  TRY_ASSIGN(in.stage_name, c.optional_text("stageName"));
  TRY_ASSIGN(in.close_date, c.optional_text("closeDate"));
  TRY_ASSIGN(in.next_step, c.optional_text("nextStep"));
  TRY_ASSIGN(in.type, c.optional_text("type"));
  TRY_ASSIGN(in.probability, c.optional_number("probability"));
  TRY_ASSIGN(in.priority, c.optional_text("priority"));
  TRY_ASSIGN(in.origin, c.optional_text("origin"));
  TRY_ASSIGN(in.activity_date, c.optional_text("activityDate"));
  TRY_ASSIGN(in.lifecycle_stage, c.optional_text("lifecycleStage"));
  return in;
}

}  // namespace

void register_crm_commands(CommandTable& table) {
  table.add("crm_authorize", Mode::kAsync, [](CommandCall& c) -> Result<Answer> {
    TRY_ASSIGN(std::string provider, c.text("providerName"));
    TRY_ASSIGN(crm::OAuthTokens tokens, crm::crm_authorize(c.app(), provider));
    // The token record keeps its field order on the way to the page.
    return crm::to_json(tokens);
  });
  // The window's close waits for a record being created, within the
  // request's own limits. The sign-in before it is not held: a sign-in in
  // the browser can wait minutes, and the read mode's sign-in is no send.
  table.add("crm_create_contact", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    auto hold = c.app().state<platform::CloseHolds>().hold();
    TRY_ASSIGN(crm::CrmRecordInput in, record_input(c));
    TRY_ASSIGN(std::string body, crm::create_crm_record(c.app(), in));
    return Json(body);
  });
  // The confirmation's preview: the arguments of crm_create_contact (the
  // token and base URL unused), answered with the fields it would send.
  table.add("crm_record_preview", Mode::kSync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(crm::CrmRecordInput in, record_input(c));
    TRY_ASSIGN(nlohmann::json fields, crm::crm_record_preview(in));
    return Json(fields);
  });
  table.add("crm_query_salesforce", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(std::string token, c.text("accessToken"));
    TRY_ASSIGN(std::string base, c.text("baseUrl"));
    TRY_ASSIGN(std::string soql, c.text("soqlQuery"));
    TRY_ASSIGN(std::string body, crm::crm_query_salesforce(token, base, soql));
    return Json(body);
  });
  table.add("crm_query_hubspot", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(std::string token, c.text("accessToken"));
    TRY_ASSIGN(std::string base, c.text("baseUrl"));
    TRY_ASSIGN(std::string type, c.text("objectType"));
    TRY_ASSIGN(std::string question, c.text("searchQuery"));
    TRY_ASSIGN(std::string body, crm::crm_query_hubspot(token, base, type, question));
    return Json(body);
  });
}

}  // namespace app
