// RFC 3339 text of a UTC time, as the webhook payloads carry it.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// "2026-03-01T09:05:07+00:00" on a whole second; otherwise a fraction of 3, 6
// or 9 digits (the shortest of these that is exact) before "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace platform
