// Reading JSON that comes from outside the program (page, bridge, services,
// files). The JSON library recurses when it copies, compares or dumps a
// value, so a document nested a few hundred thousand levels deep would
// overflow the stack later; these readers refuse such a document while
// parsing, before any value deeper than the limit exists.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

// Arrays and objects may nest this many levels; one more is refused.
inline constexpr int kMaxJsonDepth = 512;

inline std::string json_too_deep_error() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

namespace json_detail {
struct TooDeep {};
}  // namespace json_detail

// One JSON document. Fails with the library's parse-error text, or with
// json_too_deep_error() when arrays and objects nest deeper than kMaxJsonDepth.
// `also`, when given, sees every parse event after the depth check, as the
// library's own parser callback does.
template <class J = nlohmann::json>
Result<J> parse_json(std::string_view text, typename J::parser_callback_t also = nullptr) {
  // The callback's depth is the number of containers around the one opening.
  typename J::parser_callback_t limit = [&also](int depth, typename J::parse_event_t event,
                                                J& parsed) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw json_detail::TooDeep{};
    }
    return also ? also(depth, event, parsed) : true;
  };
  try {
    return J::parse(text.begin(), text.end(), limit);
  } catch (const json_detail::TooDeep&) {
    return err(json_too_deep_error());
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// parse_json for callers that only need "usable or not": a discarded value
// on any failure, as the library's parse(text, nullptr, false) gives.
template <class J = nlohmann::json>
J parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json<J>(text);
  if (!parsed.ok()) return J(J::value_t::discarded);
  return std::move(parsed).value();
}

}  // namespace platform
