// Adding documents to the knowledge base beside a bare insert of the same
// rows into the store's own schema, in the same run.
#pragma once

#include <cstddef>

namespace ragbench {

// Adds one document of `bytes` of prose by path and with its content, each
// into a fresh store, beside the anchor, in `rounds` rounds, and prints the
// figures.
void compare_adding(size_t bytes, int rounds);

}  // namespace ragbench
