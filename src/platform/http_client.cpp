/*
 * Runs HTTP requests on libcurl and turns the outcome into a Response or an error text. The
 * shorthands fill in a Request and pass it to send(), which checks headers and URL, sets up a
 * handle and blocks until the transfer ends. Meanwhile libcurl calls on_header_line and
 * on_body_data, which share one Transfer with send(). They stop a transfer by returning 0 and note
 * the reason there, since libcurl's own code cannot tell a deliberate stop from a failure. The
 * rest decodes bodies by charset and encodes forms and URL parts.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/json_reader.h"
#include "platform/status_phrases.h"
#include "platform/unicode.h"

namespace platform::http {
namespace {

// Global set-up must not race between threads, so the first send() does it once for the process.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size test comes first because std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The explicit length 3 keeps the NUL in the set; without it the literal would end there.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A colon or blank in the name would shift where the name ends on the wire. The error for a bad
// value gives the header's name but not the value, which may be a credential.
Result<void> check_header(const Header& h) {
  if (h.name.empty() || has_line_break(h.name) ||
      h.name.find_first_of(": \t") != std::string::npos) {
    return err("invalid HTTP header name");
  }
  if (has_line_break(h.value)) return err("invalid HTTP header value for " + h.name);
  return ok();
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Url = std::unique_ptr<CURLU, CurlDeleter>;
using List = std::unique_ptr<curl_slist, CurlDeleter>;

// Gives an empty string when the URL lacks the part. No decoding is asked for, so the text keeps
// its percent-encoding, as an error quoting the URL would show it. libcurl allocates the string,
// so it goes back through curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

// Parts of the URL that must never appear in an error text.
struct Secrets {
  std::vector<std::string> parts;
  std::string scrub(std::string text) const {
    for (const auto& p : parts) {
      // An empty part is found at position 0 every time, so the loop below would never end.
      if (p.empty()) continue;
      for (size_t at; (at = text.find(p)) != std::string::npos;) text.replace(at, p.size(), "***");
    }
    return text;
  }
};

// State shared with the C callbacks; nothing may throw out of them.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response response;
  // Keeps on_headers to a single call, though deliver_head is reached from both callbacks and from
  // send().
  bool head_delivered = false;
  // Set when on_headers or on_body returned false.
  bool aborted = false;
  // Set when a success body outgrew max_body_bytes.
  bool past_bound = false;
  // The transfer was stopped on purpose once the reply was told: its head
  // arrived (status_only), or an error body reached the bound.
  bool told = false;
  // Text of an exception caught in a callback, kept for send() to report.
  std::string callback_error;
};

bool deliver_head(Transfer& t);

// Whether the head that just ended is the one the caller gets: not an
// interim 1xx, and not a redirect that libcurl is about to follow.
bool is_final_head(const Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return false;
  return !(t.request->follow_redirects && code >= 300 && code <= 399 &&
           t.response.header("Location"));
}

// libcurl passes one header line per call, without a terminating NUL. Returning anything but n
// makes it end the transfer; an ended head strips down to an empty line.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.empty() && t->request->status_only && is_final_head(*t)) {
      // Stopped here, a body that never ends or never comes holds no one.
      if (deliver_head(*t)) t->told = true;
      // Stops in both cases: `told` makes send() return the response, while a refusal by
      // on_headers has set `aborted`.
      return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
      t->response.headers.clear();  // a new response (redirect, 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // After a 302 and then a 200, only the 200's headers are left, because each status line
      // empties the list.
      t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  }
  return n;
}

bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  // Set before the callback runs, so one that throws is not called again.
  t.head_delivered = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.request->on_headers && !t.request->on_headers(t.response)) {
    t.aborted = true;
    return false;
  }
  return true;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    // The head goes out before the first body bytes, so on_headers can refuse a body before
    // on_body sees any of it.
    if (!deliver_head(*t)) return 0;
    if (t->request->status_only) {
      t->told = true;
      return 0;
    }
    if (t->request->on_body) {
      if (!t->request->on_body(std::string_view(data, n))) {
        t->aborted = true;
        return 0;
      }
    } else {
      // Counted as libcurl hands the bytes over, already inflated: a length
      // the server announces says nothing about a compressed body's size.
      const size_t room = t->request->max_body_bytes - t->response.body.size();
      if (n > room) {
        if (t->response.success()) {
          t->past_bound = true;
          return 0;
        }
        // An error's body only words its status: what fits is enough.
        t->response.body.append(data, room);
        t->told = true;
        return 0;
      }
      t->response.body.append(data, n);
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  }
  return n;
}

// Searches a lower-case copy but cuts from the original, whose offsets are the same. `text/html;
// Charset="ISO-8859-1"; x=y` gives ISO-8859-1: the text after "charset=" is cut at the semicolon,
// then quotes and blanks are dropped.
std::string charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  std::string lower;
  for (char c : *content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = content_type->substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove_if(value.begin(), value.end(),
                             [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; }),
              value.end());
  return value;
}

// Valid input is returned byte for byte; otherwise a round trip through UTF-16 puts U+FFFD where
// bytes cannot be decoded.
std::string lossy_utf8(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool names_utf8(const std::string& charset) {
  return charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
}

}  // namespace

std::string Response::status_text() const { return platform::status_text(status); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Moves the body out, leaving this Response without it, when no conversion is needed. Any other
// case goes to the const overload, which builds a new string.
std::string Response::text() && {
  if (names_utf8(charset_of(header("Content-Type"))) && unicode::is_valid_utf8(body)) {
    return std::move(body);
  }
  return std::as_const(*this).text();
}

std::string Response::text() const& {
  std::string charset = charset_of(header("Content-Type"));
  if (names_utf8(charset)) return lossy_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  // A charset name ICU does not know fails here, and the body is then read as UTF-8.
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return lossy_utf8(body);
  icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), conv, status);
  // Closed before the status is looked at, so a failed conversion does not leak the converter.
  ucnv_close(conv);
  if (U_FAILURE(status)) return lossy_utf8(body);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Parses the raw bytes; the Content-Type charset that text() obeys plays no part.
Result<nlohmann::json> Response::json() const {
  return parse_json(body);
}

// Headers and scheme are checked before the handle exists, so a refused request opens no
// connection. libcurl keeps bare pointers to the URL handle, the Transfer, the error buffer, the
// header list and the request body. All of them must stay alive and in place until
// curl_easy_perform returns.
Result<Response> send(const Request& request) {
  global_init();
  for (const auto& h : request.headers) {
    auto checked = check_header(h);
    if (!checked.ok()) return std::move(checked).take_error();
  }

  Url url(curl_url());
  if (!url) return err("out of memory");
  // With no flags libcurl does not guess a scheme, so "example.test/x" is refused here.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK) {
    return err(std::string("invalid URL: ") + curl_url_strerror(uc));
  }
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return err("unsupported URL scheme: " + scheme);
  }
  // The whole URL comes first so that a text quoting it gets one "***"; were its parts replaced
  // first, the full URL would no longer match.
  Secrets secrets{{request.url, url_part(url.get(), CURLUPART_PASSWORD),
                   url_part(url.get(), CURLUPART_USER), url_part(url.get(), CURLUPART_QUERY)}};
  // Paths can carry secrets too (webhook ids); a short one is only "/".
  if (std::string path = url_part(url.get(), CURLUPART_PATH); path.size() >= 8) {
    secrets.parts.push_back(path);
  }
  // Credentials travel in header values (tokens, keys); short values cannot
  // be told apart from ordinary words, and are not secrets in practice.
  for (const auto& h : request.headers) {
    if (h.value.size() >= 8) secrets.parts.push_back(h.value);
  }

  Easy curl(curl_easy_init());
  if (!curl) return err("could not create an HTTP client");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.curl = c;
  transfer.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own list, which keeps a server from sending the client on to another
  // protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when
  // several threads make calls.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    // The two options work together: with a stall_timeout of 30, a transfer below 1 byte per
    // second for 30 seconds is ended.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const std::string& method = request.method;
  // The three methods send a body even when it is empty, so the server sees a length of 0.
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Tells libcurl not to wait for a body; changing only the method word to HEAD would leave it
    // expecting one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The body is not copied, and its size is given separately because it may contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS turns the request into a POST, so a PUT or PATCH must put its own word back.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  List list;
  // curl_slist_append returns the head of the list, which after the first line is the pointer
  // already held. It is released before the reset, as reset would otherwise free the list just
  // extended.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& h : request.headers) {
    // libcurl takes "Name:" as an order to drop that header; "Name;" is its form for sending one
    // with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Large bodies would otherwise wait for a 100 Continue first.
  if (sends_body) append("Expect:");
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(c);
  // The flags are read before the result code, because a callback that returned 0 makes libcurl
  // report a write error even when the reply is complete as far as the caller wants it.
  if (transfer.past_bound) return err(reply_bound_text(request.max_body_bytes));
  if (transfer.told) return std::move(transfer.response);
  // An exception's text may quote the request, so it is scrubbed like libcurl's own messages.
  if (!transfer.callback_error.empty()) return err(secrets.scrub(transfer.callback_error));
  if (transfer.aborted) return err("transfer aborted by the receiver");
  if (code != CURLE_OK) {
    // The buffer holds the more detailed message but may be left empty; the generic text for the
    // code then stands in.
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return err(secrets.scrub(text));
  }
  // An empty body never reached the write callback.
  if (!deliver_head(transfer)) return err("transfer aborted by the receiver");
  return std::move(transfer.response);
}

Result<Response> get(const std::string& url, Headers headers, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = timeout;
  return send(r);
}

Result<Response> post_json(const std::string& url, const nlohmann::json& body, Headers headers,
                           std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.push_back(Header{"Content-Type", "application/json"});
  // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw instead.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.timeout = timeout;
  return send(r);
}

Result<Response> post_form(const std::string& url, const FormFields& fields, Headers headers,
                           std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.push_back(Header{"Content-Type", "application/x-www-form-urlencoded"});
  r.body = form_encode(fields);
  r.timeout = timeout;
  return send(r);
}

// A unit is used only when it divides evenly, so the text is exact: 4194304 gives "4 MiB", 1049600
// gives "1025 KiB" and 1536 gives "1536 bytes". The lower limits keep 0 as "0 bytes".
std::string byte_size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string reply_bound_text(size_t max_body_bytes) {
  return "the reply passed " + byte_size_text(max_body_bytes);
}

namespace {

// Unlike isalnum, does not depend on the locale.
bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The high four bits pick the first digit and the low four the second: 0xC3 gives "%C3".
void percent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string form_component(std::string_view s) {
  std::string out;
  // Read as unsigned, so bytes above 127 index the hex table correctly. "a b&~" becomes
  // "a+b%26%7E".
  for (unsigned char c : s) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even a pair with empty name and value writes "=", so `out` is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += form_component(name);
    out += '=';
    out += form_component(value);
  }
  return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Unlike the form
// encoding, "a b~" gives "a%20b~", since "+" means a space only in form data.
std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

}  // namespace platform::http
