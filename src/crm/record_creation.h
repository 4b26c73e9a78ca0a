// Record creation: endpoint, headers and body per provider and object type,
// the webhook summary, and the date rule of Salesforce tasks and opportunities.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "crm/crm.h"
#include "platform/http_client.h"

namespace crm {

// "%Y-%m-%d" of the UTC calendar date of `t`.
std::string utc_date_text(std::chrono::system_clock::time_point t);

// A 10-byte text with exactly two "-" unchanged; else the text parsed as
// %Y-%m-%d and reformatted; else (also when empty) `today`.
std::string crm_record_date(const std::string& text, const std::string& today);

// What create_crm_record sends, for a provider in the table.
struct RecordRequest {
  std::string display;  // the provider's name as the user sees it
  std::string url;
  platform::http::Headers headers;
  nlohmann::json body;
};
Result<RecordRequest> build_record_request(const CrmRecordInput& input, const std::string& today);

// The fields that request carries, by the CRM's keys, with the values it
// sends: the body itself, HubSpot's properties or Zoho's one item. The
// record confirmation shows exactly these. Fails as build_record_request does.
Result<nlohmann::json> record_fields(const CrmRecordInput& input, const std::string& today);

// The record as reported to the webhook; chosen by the object type alone.
nlohmann::ordered_json record_summary(const CrmRecordInput& input);

// The id in a creation answer: a text "id", else (only when "id" is absent) a text "Id".
std::string record_id_of(const std::string& body);

}  // namespace crm
