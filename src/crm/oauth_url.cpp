/*
 * Takes sign-in URLs apart and rebuilds them through libcurl's URL API, and reads parameters out
 * of a redirect target by hand. normalise_url, url_parts and append_query each start with parse,
 * which yields an owned handle, and read pieces back with get_part, which copies the text and
 * frees curl's buffer. query_param and form_query_param share decoded_param and differ only in the
 * decoder they hand it. Nothing is kept between calls.
 */
#include "crm/oauth_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "platform/http_client.h"
#include "platform/unicode.h"

namespace crm {
namespace {

using platform::err;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};

platform::Result<std::string> get_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, flags);
  // Ownership is taken before the check, so curl's buffer is released on either way out; after an
  // error the pointer is null and the deleter does not run.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  return std::string(raw);
}

platform::Result<UrlHandle> parse(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return err("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets an address parse even when libcurl cannot transfer over its
  // scheme.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  return u;
}

// -1 marks a character that is no hex digit, which tells percent_decode to leave the "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform::Result<std::string> normalise_url(const std::string& url) {
  TRY_ASSIGN(UrlHandle u, parse(url));
  return get_part(u.get(), CURLUPART_URL);
}

platform::Result<UrlParts> url_parts(const std::string& url) {
  TRY_ASSIGN(UrlHandle u, parse(url));
  UrlParts parts;
  TRY_ASSIGN(parts.host, get_part(u.get(), CURLUPART_HOST));
  // tolower is undefined for negative values, hence the step through unsigned char.
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without a port in the address, curl supplies the scheme's default, such as 443 for https; a
  // scheme it knows no default for ends in an error here.
  TRY_ASSIGN(std::string port, get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  if (ec != std::errc() || end != port.data() + port.size()) return err("bad port " + port);
  TRY_ASSIGN(parts.path, get_part(u.get(), CURLUPART_PATH));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

bool is_loopback_host(std::string_view host) {
  // A plain text comparison, so the host must already be lower-cased and an IPv6 address
  // bracketed, as url_parts returns them.
  return host == "localhost" || host.substr(0, 4) == "127." || host == "[::1]";
}

platform::Result<std::string> append_query(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  TRY_ASSIGN(UrlHandle u, parse(url));
  std::string query;
  char* raw = nullptr;
  // A URL without a query makes this call fail, which just means starting from an empty query.
  if (curl_url_get(u.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw != nullptr) {
    query = raw;
  }
  curl_free(raw);
  std::string added = platform::http::form_encode(pairs);
  // An existing "x=1" and the pair y, 2 give "x=1&y=2"; with either side empty no "&" is added.
  if (!query.empty() && !added.empty()) query += "&";
  query += added;
  // The flags stay 0 because form_encode has already escaped the pairs; CURLU_URLENCODE would
  // escape their "%" again.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), 0);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  return get_part(u.get(), CURLUPART_URL);
}

std::optional<std::string_view> query_of(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // "/cb?a=1?b=2" gives "a=1", and "/cb?" gives an empty query rather than none. The view points
  // into the target, which must outlive it.
  return query.substr(0, query.find('?'));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoded
    // bytes are not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  return percent_decode(plus_as_blank);
}

namespace {

std::optional<std::string> decoded_param(std::string_view target, std::string_view name,
                                         std::string (*decode)(std::string_view)) {
  auto query = query_of(target);
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // The name is compared undecoded, and only the first "=" splits the piece, so "code=a=b" has
    // the value "a=b".
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string value = decode(piece.substr(eq + 1));
      // A value that is not valid UTF-8 does not end the search; a later piece with the same name
      // can still match.
      if (platform::unicode::is_valid_utf8(value)) return value;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  return decoded_param(target, name, percent_decode);
}

std::optional<std::string> form_query_param(std::string_view target, std::string_view name) {
  return decoded_param(target, name, form_decode);
}

}  // namespace crm
