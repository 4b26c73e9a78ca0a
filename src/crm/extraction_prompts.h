// The extraction prompts: fixed texts that ask the chat service for one CRM
// record as JSON. Each holds exactly one "{}", the place of the transcript.
#pragma once

#include <string>
#include <string_view>

namespace crm {

// The template for a provider ("SALESFORCE", "HUBSPOT", ...) and record type
// ("Lead", "Contact", ...), both compared whole and case-sensitively; any
// other pair gets the generic template. Never fails; reads no settings.
std::string extraction_prompt_template(std::string_view provider, std::string_view object_type);

}  // namespace crm
