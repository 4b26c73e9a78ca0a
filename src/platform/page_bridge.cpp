/*
 * Copies the text in one pass, putting the port in place of each slot.
 */
#include "platform/page_bridge.h"

namespace platform {

std::string fill_bridge_port(std::string_view text, uint16_t port) {
  const std::string value = std::to_string(port);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    size_t slot = text.find(kBridgePortSlot, at);
    // With no slot left, npos makes the length too long and substr() clamps it to the tail.
    out.append(text.substr(at, slot - at));
    if (slot == std::string_view::npos) return out;
    out.append(value);
    at = slot + kBridgePortSlot.size();
  }
}

}  // namespace platform
