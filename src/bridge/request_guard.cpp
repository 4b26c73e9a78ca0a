#include "bridge/request_guard.h"

namespace bridge {

bool admit(const RequestHeaders& headers, uint16_t port) {
  if (headers.host.size() != 1 || headers.origin.size() > 1 ||
      headers.sec_fetch_site.size() > 1) {
    return false;
  }
  const std::string suffix = ":" + std::to_string(port);
  const std::string& host = headers.host.front();
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return false;
  if (!headers.origin.empty()) return headers.origin.front() == kPageOrigin;
  // Browsers send these values in lower case only; anything else is forged
  // or unknown, so it does not pass as a local program.
  if (!headers.sec_fetch_site.empty()) {
    const std::string& site = headers.sec_fetch_site.front();
    return site == "same-origin" || site == "none";
  }
  return true;
}

}  // namespace bridge
