// Who may call the bridge. It listens on loopback for the page and for other
// local programs, but any web site open in the user's browser can also send
// requests to 127.0.0.1; those must not start recordings, read the
// transcript or spend the user's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The web view's own origin: the page's fetches carry it.
constexpr std::string_view kPageOrigin = "halvix://localhost";

// Every value of each caller header, in arrival order (empty: no such header).
struct RequestHeaders {
  std::vector<std::string> host;
  std::vector<std::string> origin;
  std::vector<std::string> sec_fetch_site;
};

// True when there is exactly one Host and it names the bridge itself
// ("127.0.0.1:<port>" or "localhost:<port>"; anything else may be DNS
// rebinding), and the request carries exactly our origin, or no Origin and at
// most a "same-origin" or "none" browser mark (a local program). A repeated
// caller header is refused outright: which copy wins differs between parsers.
bool admit(const RequestHeaders& headers, uint16_t port);

}  // namespace bridge
