// The extraction prompts: fixed texts that ask the chat service for one CRM
// record as JSON. Each holds exactly one "{}", the place of the transcript.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace crm {

// The template for a provider ("SALESFORCE", "HUBSPOT", ...) and record type
// ("Lead", "Contact", ...), both compared whole and case-sensitively; any
// other pair gets the generic template. The templates that name the current
// year name the year of `clock` in local time. Never fails; reads no settings.
std::string extraction_prompt_template(
    std::string_view provider, std::string_view object_type,
    const platform::Clock& clock = platform::SystemClock::instance());

}  // namespace crm
