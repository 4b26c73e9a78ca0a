// One CRM request over the shared HTTP client, always within a connect and
// a total limit, telling apart "no response" from "a response whose body
// could not be read". Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "crm/crm.h"
#include "platform/http_client.h"

namespace crm {

struct Exchange {
  enum class Outcome { kNoResponse, kBodyUnreadable, kComplete };
  Outcome outcome = Outcome::kNoResponse;
  platform::http::Response response;  // status and headers unless kNoResponse; body if kComplete
  std::string error;                  // the client's text unless kComplete
};

// Sends `request` with the limits in place of any it carries.
Exchange exchange(platform::http::Request request, const RequestLimits& limits);

// A form POST to a token endpoint (the code exchange, the refresh).
Exchange post_token_form(const std::string& url, const platform::http::FormFields& form,
                         const RequestLimits& limits);

// `who` + " did not answer (" the client's text ")", for kNoResponse.
std::string no_answer_text(const Exchange& e, std::string_view who = "the provider");

// The body as text when complete, else the empty text.
std::string body_text_or_empty(const Exchange& e);

}  // namespace crm
