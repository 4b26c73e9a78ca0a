// The one HTTP client of the program. Every call builds a fresh libcurl
// handle and shares nothing with other calls, so any thread may call at any
// time. Only http:// and https:// are spoken (redirects included); a header
// whose name or value holds CR, LF or NUL is refused before anything is sent.
// Error texts never contain the URL's user info or query, nor header values.
//
// A body the client holds for the caller is bounded in its decoded bytes
// (Request::max_body_bytes): a small compressed reply cannot grow past it.
// A reply is told by its status: an error status's body is only its message,
// kept as far as the bound holds, and a caller that needs the status alone
// (Request::status_only) hears no body at all.
//
//   auto r = platform::http::get("https://example.test/version.json", {},
//                                std::chrono::seconds(15));
//   if (!r.ok()) return platform::err("Failed to check updates: " + r.error());
//   if (!r->success()) ... r->status_text() ...
//   auto doc = r->json();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Form fields, sent URL-encoded in the given order.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct Response;

// Called once with the final response's status and headers, before the first
// body byte is delivered; return false to abort the transfer.
using HeadersCallback = std::function<bool(const Response& head)>;
// Called with each piece of the body as it arrives; return false to abort.
using BodyCallback = std::function<bool(std::string_view chunk)>;

// What Request::max_body_bytes is unless the caller says otherwise.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{1} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as-is when non-empty (or always, for POST/PUT/PATCH).
  std::string body;
  // Limit for the whole request, connect to last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection; zero leaves libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends a transfer that moves less than one byte per second for this long;
  // zero means no such limit.
  std::chrono::seconds stall_timeout{0};
  bool follow_redirects = true;
  // The most bytes Response::body may hold, counted after the
  // Content-Encoding is undone. With a success status one byte more stops the
  // transfer, which fails with reply_bound_text(max_body_bytes); with any
  // other status the body is cut there and the transfer stops, leaving a
  // Response with the bound's first bytes. Not applied with on_body: that
  // receiver bounds what it takes.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Only the final response's status and headers are wanted: the transfer
  // ends as soon as they have arrived, whatever body follows or never comes;
  // Response::body stays empty and on_body is not called.
  bool status_only = false;
  // When set, the body goes to on_body and Response::body stays empty.
  HeadersCallback on_headers;
  BodyCallback on_body;
};

struct Response {
  long status = 0;
  Headers headers;   // of the final response, in the order received
  std::string body;  // raw bytes (content-encoding already undone)

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found", "599 <unknown status code>".
  std::string status_text() const;
  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // The body decoded to UTF-8 by the Content-Type charset (UTF-8 when none is
  // given or the charset is unknown); undecodable bytes become U+FFFD. The
  // rvalue form hands over the body itself when it is already valid UTF-8.
  std::string text() const&;
  std::string text() &&;
  // The body read as one JSON value; the error is the reader's own text.
  Result<nlohmann::json> json() const;
};

// Performs one request. Fails (with a text naming the cause) on a refused
// scheme or header, a transport error, a time-out, a success body past its
// bound or an abort by a callback; any HTTP status, 4xx and 5xx included, is
// a successful Response.
Result<Response> send(const Request& request);

// Shorthands over send().
Result<Response> get(const std::string& url, Headers headers = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// POST with a JSON body (serialised compactly) and Content-Type application/json.
Result<Response> post_json(const std::string& url, const nlohmann::json& body,
                           Headers headers = {},
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// POST with an application/x-www-form-urlencoded body.
Result<Response> post_form(const std::string& url, const FormFields& fields,
                           Headers headers = {},
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// "the reply passed 4 MiB": send()'s whole error text for a body past a
// bound of that many bytes.
std::string reply_bound_text(size_t max_body_bytes);
// "16 MiB", "4 KiB", "1000 bytes".
std::string byte_size_text(size_t bytes);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as
// "+", everything else percent-encoded; pairs joined by "&" in order.
std::string form_encode(const FormFields& fields);
// Percent-encodes everything but letters, digits and "-._~" (a URL component).
std::string url_encode(std::string_view text);

}  // namespace platform::http
