#include "crm/crm_http.h"

#include <cstdint>
#include <optional>

namespace crm {
namespace {

// The announced body length, when the head gives a plain decimal one.
std::optional<uint64_t> announced_length(const platform::http::Response& head) {
  std::optional<std::string> value = head.header("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

Exchange exchange(platform::http::Request request, const RequestLimits& limits) {
  request.connect_timeout = limits.connect;
  request.timeout = limits.total;
  request.max_body_bytes = limits.reply_bytes;
  Exchange e;
  bool got_head = false;
  std::string too_large;
  request.on_headers = [&](const platform::http::Response& head) {
    e.response.status = head.status;
    e.response.headers = head.headers;
    got_head = true;
    // A length past the bound is refused before a byte of it is read. An
    // error status is told whatever its length: the client keeps what fits.
    if (auto length = announced_length(head);
        head.success() && length && *length > limits.reply_bytes) {
      too_large = "the reply announced " + std::to_string(*length) + " bytes, more than the " +
                  platform::http::byte_size_text(limits.reply_bytes) + " a CRM reply may hold";
      return false;
    }
    return true;
  };
  auto r = platform::http::send(request);
  if (r.ok()) {
    e.outcome = Exchange::Outcome::kComplete;
    e.response = std::move(r).value();
    return e;
  }
  // Whatever was announced (a compressed length, or none): the bytes as they
  // arrive are what is held.
  if (r.error() == platform::http::reply_bound_text(limits.reply_bytes)) {
    too_large = r.error() + ", more than a CRM reply may hold, and was stopped";
  }
  if (!too_large.empty()) {
    e.outcome = Exchange::Outcome::kTooLarge;
    e.error = std::move(too_large);
    return e;
  }
  e.error = r.error();
  e.outcome = got_head ? Exchange::Outcome::kBodyUnreadable : Exchange::Outcome::kNoResponse;
  return e;
}

Exchange post_token_form(const std::string& url, const platform::http::FormFields& form,
                         const RequestLimits& limits) {
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = platform::http::form_encode(form);
  return exchange(std::move(req), limits);
}

std::string no_answer_text(const Exchange& e, std::string_view who) {
  return std::string(who) + " did not answer (" + e.error + ")";
}

std::string body_text_or_empty(const Exchange& e) {
  return e.outcome == Exchange::Outcome::kComplete ? e.response.text() : std::string();
}

}  // namespace crm
