/*
 * Chooses between two fixed messages by one look at the port's finishing mark; the port itself is
 * not probed.
 */
#include "bridge/port_taken.h"

#include "platform/finishing_mark.h"

namespace bridge {

PortTaken port_taken(uint16_t port) {
  if (platform::finishing_mark_raised(port)) {
    return {"Halvix is still finishing",
            "Halvix's window has closed, and it is still sending the last recording's "
            "transcript and its notifications to your webhook; it ends within a minute. Start "
            "it again then.",
            true};
  }
  // The fallback: without a raised mark, whatever holds the port is reported as another program.
  return {"Halvix cannot start: its bridge port is in use",
          "Another program uses this port. Close it, or start Halvix with BRIDGE_PORT set to a "
          "free port.",
          false};
}

}  // namespace bridge
