// The CRM steps of the text chat: a record already in the conversation and
// the extraction prompt (create mode), the CRM question test, its data and
// the prompt that carries it (read mode). Stateless; the settings are read
// afresh on every call. Diagnostic lines go to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/sent_records.h"
#include "crm/crm.h"
#include "platform/app.h"

namespace assistant {

// The newest history item whose content holds readable JSON (a ```json
// block, a ``` block, or the first balanced {...}) that is not one of the
// `sent` records, written out compact with keys in ascending order; nothing
// when no item has one.
std::optional<std::string> extract_json_from_history(const std::vector<nlohmann::json>& history,
                                                     const SentRecords* sent = nullptr);

// "type: content" per item ("unknown" for a missing type, "" for a missing
// content).
std::vector<std::string> format_history_lines(const std::vector<nlohmann::json>& history);

// The stored CRM provider and record type (defaults "SALESFORCE" and "Lead").
struct RecordTarget {
  std::string provider;
  std::string object_type;
};
// The stored target, or record creation's refusal when its provider cannot
// create its type: checked before any extraction request, so the user never
// waits for a record that cannot be sent.
platform::Result<RecordTarget> creatable_record_target(const platform::App& app);

// The create-mode system prompt for the stored provider and record type.
std::string build_create_prompt(const platform::App& app, const std::string& message,
                                const std::vector<nlohmann::json>& history);

// A word of the message that looks like a name: capitalised, 3+ bytes once
// trimmed of non-letters, and not a question word.
bool has_name_pattern(const std::string& message);

// Some history content mentions CRM-ish things (contact, email, phone, ...).
bool has_crm_context(const std::vector<nlohmann::json>& history);

// The CRM data for a read-mode message: empty when it is no CRM question or
// the provider is neither Salesforce nor HubSpot, else the data text (records,
// a no-records block or a note). Never fails; may wait for a sign-in.
std::string build_crm_data_context(platform::App& app, const std::string& message,
                                   const std::vector<nlohmann::json>& history,
                                   const crm::SignInOptions& sign_in = {});

// The read-mode system prompt around `crm_data_context`.
std::string build_crm_system_prompt(const platform::App& app, const std::string& message,
                                    const std::vector<nlohmann::json>& history,
                                    const std::string& crm_data_context);

}  // namespace assistant
