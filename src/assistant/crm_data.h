// The CRM data of a read-mode text chat message: a usable token (stored,
// refreshed or from a sign-in), the provider's queries, and the records as
// short "Field: value" lines between fixed header and end lines. Every
// failure becomes a line on standard error and, where it matters, a note in
// the text; nothing here fails. Blocks for the CRM calls (a sign-in up to
// 300 s): run it inside a task.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/crm.h"
#include "platform/app.h"

namespace assistant {

// The "=== SALESFORCE DATA ===" block for the SOQL query built from the
// message (for a count question the org's total), the raw-results block, or
// a note. A sign-in it needs stores its own tokens.
std::string salesforce_data_context(platform::App& app, const std::string& message,
                                    const std::vector<nlohmann::json>& history,
                                    const std::string& provider,
                                    const crm::SignInOptions& sign_in = {});

// The "=== HUBSPOT DATA ===" block over contacts, companies, deals and
// tickets, or a note: "No records found" only when some query was answered,
// else "Could not query HubSpot data" with the first error. An expired token
// is refreshed once per object type, until a refresh of the message fails.
std::string hubspot_data_context(platform::App& app, const std::string& message,
                                 const crm::SignInOptions& sign_in = {});

// One record of a Salesforce answer as "Field: value" parts joined by ", ".
std::string salesforce_record_line(const nlohmann::json& record);

// One HubSpot result's properties as "Field: value" parts joined by ", ".
std::string hubspot_result_line(const nlohmann::json& item);

}  // namespace assistant
