// Opens a URL or file with the system's default handler.
#pragma once

#include <string>

#include "platform/result.h"

namespace platform {

// Hands `uri` (a URL, or an absolute file path) to the default handler as one
// argument, never through a shell. Falls back to xdg-open when GIO finds no
// handler; xdg-open ending with a failure status (no handler ran) is an
// error, as is the launcher's own error text. May wait up to 1.5 s for
// xdg-open to end.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace platform
