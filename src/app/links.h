// The link and file-dialog commands' bodies.
#pragma once

#include <string>

#include "platform/result.h"

namespace app {

// Opens an absolute http or https URL with the default handler, as one
// argument and never through a shell. Anything else (file:, other schemes,
// relative targets, control characters) is refused and nothing is opened.
platform::Result<void> open_external_link(const std::string& url);

}  // namespace app
