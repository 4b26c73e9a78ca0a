// Standard reason phrases of HTTP status codes (the IANA registry), for the
// status texts that messages show.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "Not Found" for 404; "<unknown status code>" for a code with no phrase.
std::string_view reason_phrase(long code);
// The code, one space and its phrase: "401 Unauthorized".
std::string status_text(long code);

}  // namespace platform
