// URL pieces of the OAuth sign-in: parsing and extending the authorization
// address, and reading the redirect's query. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace crm {

// An absolute URL in normalised form (scheme and host lower-cased, an empty
// path as "/"). The error is the URL parser's text.
platform::Result<std::string> normalise_url(const std::string& url);

// What the loopback listener needs of the redirect address.
struct UrlParts {
  std::string host;  // lower case; an IPv6 address in brackets
  int port = 0;      // the scheme's default when the address names none
  std::string path;  // "/" when empty
};
platform::Result<UrlParts> url_parts(const std::string& url);

// localhost, 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// `url` (already normalised) with the pairs form-encoded and appended to its
// query after any query it already has.
platform::Result<std::string> append_query(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs);

// The query of a request target: after its first "?", up to the next "?" or
// the end; nothing when there is no "?".
std::optional<std::string_view> query_of(std::string_view target);

// "%XX" becomes the byte; any other "%" and "+" stay as they are.
std::string percent_decode(std::string_view text);

// A form value: "+" as a blank first, then "%XX" as the byte, so "%2B"
// stays a "+".
std::string form_decode(std::string_view text);

// The first `name=value` piece of the target's query whose value decodes to
// valid UTF-8, decoded; nothing when none qualifies.
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// As query_param, with the value decoded as a form value.
std::optional<std::string> form_query_param(std::string_view target, std::string_view name);

}  // namespace crm
