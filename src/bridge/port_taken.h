// What a start that cannot bind the bridge's port tells the user.
#pragma once

#include <cstdint>
#include <string>

namespace bridge {

struct PortTaken {
  std::string heading;
  std::string help;
  // An earlier run, its window closed, still hands on what it holds: it
  // keeps the port until it ends, within a minute.
  bool finishing = false;
};

// Why `port` is taken, as far as can be told: a run of ours that is still
// finishing (its finishing mark is raised), or another program. A second
// Halvix on the same settings never gets this far: it brings the running
// window forward instead.
PortTaken port_taken(uint16_t port);

}  // namespace bridge
