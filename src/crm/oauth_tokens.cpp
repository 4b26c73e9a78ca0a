/*
 * Reads the members of a token reply and writes tokens out as JSON. The readers answer nullopt for
 * a missing or mistyped member, so the caller decides between an error and a default. A lifetime
 * sent as text goes through parse_i64, which refuses blanks, stray characters and overflow.
 */
#include "crm/oauth_tokens.h"

#include <limits>

#include "crm/crm.h"

namespace crm {

nlohmann::ordered_json to_json(const OAuthTokens& tokens) {
  nlohmann::ordered_json j;
  j["access_token"] = tokens.access_token;
  j["refresh_token"] = tokens.refresh_token;
  j["base_url"] = tokens.base_url;
  j["expires_in"] = tokens.expires_in ? nlohmann::ordered_json(*tokens.expires_in) : nullptr;
  return j;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so INT64_MIN parses too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checked before multiplying, since signed overflow is undefined. At -922337203685477580 a
    // digit 8 passes and gives INT64_MIN, while a 9 makes the bound ...579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart to negate into.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<int64_t> expires_in_of(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("expires_in");
  if (it == response.end()) return std::nullopt;
  // Must come first: is_number_integer is also true for unsigned values.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return parse_i64(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& response, const char* key) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find(key);
  if (it == response.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace crm
