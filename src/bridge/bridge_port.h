// The bridge's port from BRIDGE_PORT.
#pragma once

#include <cstdint>

namespace bridge {

constexpr uint16_t kDefaultBridgePort = 5010;

// `value` is the variable's text, or nullptr when it is unset. An unsigned
// decimal number up to 65535 with at most one leading "+" (leading zeros
// allowed); anything else gives 5010. 0 lets the system pick a port.
uint16_t parse_bridge_port(const char* value);

}  // namespace bridge
