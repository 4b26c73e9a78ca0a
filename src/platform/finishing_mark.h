// The finishing mark: a sign, for a later start of the program, that a process
// whose window has closed is still handing on what it holds while it keeps
// its bridge port. It is an abstract Unix socket named for the user and the
// port: the kernel removes it when the process ends, however it ends, so no
// mark outlives its process and none is ever left to clean up.
#pragma once

#include <cstdint>

namespace platform {

// Raises the mark for `port` until the process ends; false when it cannot
// (another process holds it).
bool raise_finishing_mark(uint16_t port);

// True while some process holds the mark for `port`.
bool finishing_mark_raised(uint16_t port);

}  // namespace platform
