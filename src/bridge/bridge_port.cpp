/*
 * Builds the port digit by digit, giving the default at the first misfit.
 */
#include "bridge/bridge_port.h"

#include <string_view>

namespace bridge {

uint16_t parse_bridge_port(const char* value) {
  if (value == nullptr) return kDefaultBridgePort;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultBridgePort;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBridgePort;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked per digit, so port never exceeds 655359 and cannot wrap; 70000 fails at its fifth
    // digit.
    if (port > 65535) return kDefaultBridgePort;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace bridge
