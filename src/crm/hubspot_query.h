// The question parsing of the HubSpot query, exposed for tests. Pure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace crm {

struct ContactQuestion {
  std::string search_text;
  std::vector<std::string> properties;  // requested, in keyword-table order
};

ContactQuestion parse_contact_question(const std::string& question);
std::string extract_search_terms(const std::string& text);

// The search request body for a question (filter groups, limit 10, properties).
nlohmann::json hubspot_search_body(const std::string& question);

}  // namespace crm
