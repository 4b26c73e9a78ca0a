// The config.json format: the table of the 26 keys, a strict reader and the
// exact writer. Internal to the config module.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace config::file {

using TextMember = std::optional<std::string> Config::*;
using FlagMember = std::optional<bool> Config::*;
using TimeMember = std::optional<int64_t> Config::*;

struct Field {
  const char* name;
  std::variant<TextMember, FlagMember, TimeMember> member;
  bool secret;
};

// The keys in declared order.
const std::array<Field, 26>& fields();

// Reads one record from the file's text, values exactly as written (secret
// fields still in their stored form). Nothing on any deviation from the
// format: invalid UTF-8, a byte-order mark, anything but one object or an
// array of 26 values, a wrongly typed or repeated key, trailing text.
std::optional<Config> parse(std::string_view text);

// The file's text: one key per line, two-space indent, no final line feed.
std::string serialize(const Config& record);

}  // namespace config::file
