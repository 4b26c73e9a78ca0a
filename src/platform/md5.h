// MD5 digests (OpenSSL underneath). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits. Used only as
// a content fingerprint, never for security.
std::string md5_hex(std::string_view bytes);

}  // namespace platform
