// The text-ask route's input, read from the request body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bridge {

struct TextAskInput {
  std::string message;
  std::vector<nlohmann::json> history;  // items passed on as they are
  std::string photo;                    // base64, a data URL or empty
  // Set when the body is refused outright (nested too deep): the route
  // answers this error and asks nothing.
  std::string refused;
};

// One JSON document (white space around allowed). A body that does not parse
// counts as {}; a missing or mistyped key gives its default ("", [], "").
TextAskInput parse_text_ask_body(std::string_view body);

}  // namespace bridge
