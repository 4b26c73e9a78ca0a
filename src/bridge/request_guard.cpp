#include "bridge/request_guard.h"

namespace bridge {

bool admit(const RequestHeaders& headers, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!headers.host ||
      (*headers.host != "127.0.0.1" + suffix && *headers.host != "localhost" + suffix)) {
    return false;
  }
  if (headers.origin) return *headers.origin == kPageOrigin;
  if (headers.sec_fetch_site &&
      (*headers.sec_fetch_site == "cross-site" || *headers.sec_fetch_site == "same-site")) {
    return false;
  }
  return true;
}

}  // namespace bridge
