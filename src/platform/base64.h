// Base64 in the standard alphabet with "=" padding (RFC 4648), no line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace platform
