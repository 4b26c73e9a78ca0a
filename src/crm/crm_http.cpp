#include "crm/crm_http.h"

namespace crm {

Exchange exchange(platform::http::Request request, const RequestLimits& limits) {
  request.connect_timeout = limits.connect;
  request.timeout = limits.total;
  Exchange e;
  bool got_head = false;
  std::string body;
  request.on_headers = [&](const platform::http::Response& head) {
    e.response.status = head.status;
    e.response.headers = head.headers;
    got_head = true;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto r = platform::http::send(request);
  if (r.ok()) {
    e.outcome = Exchange::Outcome::kComplete;
    e.response.status = r->status;
    e.response.headers = r->headers;
    e.response.body = std::move(body);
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
