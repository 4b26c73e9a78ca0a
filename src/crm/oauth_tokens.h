// Reading token-endpoint answers, shared by the sign-in and the refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace crm {

// "+"/"-"? then digits only, no overflow.
std::optional<int64_t> parse_i64(std::string_view text);

// A JSON integer that fits int64, or a text that parse_i64 accepts; else none.
std::optional<int64_t> expires_in_of(const nlohmann::json& response);

// The member `key` when `response` is an object and it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& response, const char* key);

}  // namespace crm
