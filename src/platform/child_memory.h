// The resident memory of this process's own child processes, as the kernel
// counts it: how the program sees what its web engine's processes hold.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The resident bytes of this process's children whose name (as /proc gives
// it, at most 15 bytes) starts with `name_prefix`, summed; 0 when there is
// none or /proc cannot be read. Thread-safe; reads a few small /proc files.
uint64_t children_resident_bytes(std::string_view name_prefix);

}  // namespace platform
