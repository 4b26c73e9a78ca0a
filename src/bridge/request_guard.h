// Who may call the bridge. It listens on loopback for the page and for other
// local programs, but any web site open in the user's browser can also send
// requests to 127.0.0.1; those must not start recordings, read the
// transcript or spend the user's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The web view's own origin: the page's fetches carry it.
constexpr std::string_view kPageOrigin = "halvix://localhost";

struct RequestHeaders {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
};

// True when the Host names the bridge itself ("127.0.0.1:<port>" or
// "localhost:<port>"; anything else may be DNS rebinding), and the request
// carries our origin, or no Origin and no cross-site/same-site browser mark
// (a local program).
bool admit(const RequestHeaders& headers, uint16_t port);

}  // namespace bridge
