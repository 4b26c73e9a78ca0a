// The page's way to the local bridge. The bridge's port is known only once
// the program has bound it, so the compiled-in page and its
// Content-Security-Policy carry a slot where the port goes, and the shell
// fills it whenever it serves them. An unfilled slot is neither a valid
// policy source nor a valid port, so such a page reaches no bridge at all,
// and never another program's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Written by the page build (ui/build.mjs) where the port belongs.
constexpr std::string_view kBridgePortSlot = "__BRIDGE_PORT__";

// Managed state: the port the local bridge listens on, registered once it is
// bound and before the page is served.
struct BridgeEndpoint {
  uint16_t port = 0;
};

// `text` with every slot replaced by `port` in decimal.
std::string fill_bridge_port(std::string_view text, uint16_t port);

}  // namespace platform
