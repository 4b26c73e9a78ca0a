// One CRM request over the shared HTTP client, always within a connect and
// a total limit and a bound on the reply's bytes, telling apart "no
// response", "a response whose body could not be read" and "a reply past
// the bound". Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "crm/crm.h"
#include "platform/http_client.h"

namespace crm {

struct Exchange {
  enum class Outcome { kNoResponse, kBodyUnreadable, kTooLarge, kComplete };
  Outcome outcome = Outcome::kNoResponse;
  platform::http::Response response;  // status and headers unless kNoResponse; body if kComplete
  // The client's text, or for kTooLarge the bound's ("the reply passed
  // 16 MiB, ..."); empty when kComplete.
  std::string error;
};

// Sends `request` with the limits in place of any it carries. A success
// body is read up to `limits.reply_bytes`, and a larger announced length
// ends the request before its first byte (kTooLarge); an error status is
// kComplete whatever its body's size, with as much of the body as the bound
// holds.
Exchange exchange(platform::http::Request request, const RequestLimits& limits);

// A form POST to a token endpoint (the code exchange, the refresh).
Exchange post_token_form(const std::string& url, const platform::http::FormFields& form,
                         const RequestLimits& limits);

// `who` + " did not answer (" the client's text ")", for kNoResponse.
std::string no_answer_text(const Exchange& e, std::string_view who = "the provider");

// The body as text when complete, else the empty text.
std::string body_text_or_empty(const Exchange& e);

}  // namespace crm
