/*
 * Turns a prompt or a conversation into one chat-completions POST and reduces the reply to the
 * first choice's text or an error text. Both public calls build a ChatRequest and hand it to
 * send(), which serialises it, performs the request and parses the body with the functions from
 * chat_records. The Flavor passed along changes only the wording of errors and whether a rejected
 * key gets its own message. Nothing is retried, and the members are only read after construction.
 */
#include "assistant/chat_client.h"

#include <chrono>

#include "platform/http_client.h"
#include "platform/status_phrases.h"
#include "platform/unicode.h"

namespace assistant {
namespace {

// Measured on the base64 text, not on the decoded image: 4 MiB of base64 holds about 3 MiB of
// image bytes.
constexpr size_t kImageCap = 4 * 1024 * 1024;
constexpr int32_t kMaxCompletionTokens = 500;
// A stalled service must not hold the bridge's asks (one at a time) forever.
constexpr std::chrono::seconds kConnectTimeout(15);
constexpr std::chrono::seconds kRequestTimeout(120);
// An answer is at most 500 tokens; a reply far past that is not one, and a
// compressed reply could otherwise inflate to gigabytes.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

constexpr char kInvalidKey401[] =
    "Groq 401 Invalid API Key. Double-check you used a Groq key (starts with gsk_), trimmed "
    "whitespace, and that the key belongs to the correct **Project** in Groq Console.";
constexpr char kRateLimited429[] =
    "429 Too Many Requests: You have reached your daily usage limit. Please subscribe or wait "
    "until tomorrow.";
constexpr char kForbidden403[] =
    "Groq 403 Forbidden: Access denied. This usually means:\n"
    "1. Your API key/License is invalid or expired\n"
    "2. Your account has billing issues or is suspended\n"
    "3. Network/firewall is blocking requests\n"
    "4. The API key doesn't have required permissions\n"
    "\n"
    "Please check your Settings and verify your account status.";
constexpr char kImageTooLarge[] =
    "Image too large for base64 data URL (~4MB cap). Compress or host via https URL.";

}  // namespace

// Breaks inside the key go too, so "ab\r\ncd" becomes "abcd". The result is placed in an HTTP
// header line, which a CR or LF would end early.
std::string strip_line_breaks(std::string_view key) {
  std::string no_breaks;
  no_breaks.reserve(key.size());
  for (char c : key) {
    if (c != '\r' && c != '\n') no_breaks.push_back(c);
  }
  return std::string(platform::unicode::trim(no_breaks));
}

std::string image_data_url(std::string_view image_base64) {
  if (image_base64.starts_with("data:")) return std::string(image_base64);
  if (image_base64.starts_with("iVBOR")) {
    return "data:image/png;base64," + std::string(image_base64);
  }
  return "data:image/jpeg;base64," + std::string(image_base64);
}

GroqClient::GroqClient(std::string base_url) : base_url_(std::move(base_url)) {}

platform::Result<std::string> GroqClient::groq_chat_completion(
    std::string_view api_key, const std::string& model, const std::string& prompt,
    const std::string& image_base64) const {
  // A text that is already a data URL passes at any size; otherwise exactly 4 MiB is still
  // accepted and one byte more is refused.
  if (!std::string_view(image_base64).starts_with("data:") && image_base64.size() > kImageCap) {
    return platform::err(kImageTooLarge);
  }
  ChatMessage user{"user", {TextPart{prompt}}};
  if (!image_base64.empty()) {
    user.content.push_back(ImagePart{ImageUrl{image_data_url(image_base64)}});
  }
  return send(api_key, ChatRequest{model, {std::move(user)}, kMaxCompletionTokens},
              Flavor::kCompletion);
}

platform::Result<std::string> GroqClient::groq_chat_messages(
    std::string_view api_key, const std::string& model, const std::string& system_prompt,
    std::vector<ChatMessage> messages) const {
  ChatRequest request{model, {ChatMessage{"system", {TextPart{system_prompt}}}},
                      kMaxCompletionTokens};
  // The vector was taken by value, so its messages can be moved behind the system message without
  // copying their texts; their order is kept.
  for (ChatMessage& m : messages) request.messages.push_back(std::move(m));
  return send(api_key, std::move(request), Flavor::kMessages);
}

platform::Result<std::string> GroqClient::send(std::string_view api_key, ChatRequest request,
                                               Flavor flavor) const {
  platform::http::Request http;
  http.method = "POST";
  http.url = base_url_ + std::string(kPath);
  http.headers = {{"Authorization", "Bearer " + strip_line_breaks(api_key)},
                  {"Content-Type", "application/json"}};
  http.body = serialize(request);
  http.connect_timeout = kConnectTimeout;
  http.timeout = kRequestTimeout;
  http.max_body_bytes = kMaxReplyBytes;
  // A failure to get a reply at all returns here with the HTTP client's own error text, for both
  // flavors.
  TRY_ASSIGN(platform::http::Response response, platform::http::send(http));

  // Status and success are read first because text() is called on the moved response and may take
  // its contents.
  const long status = response.status;
  const bool success = response.success();
  const std::string body = std::move(response).text();
  if (success) {
    TRY_ASSIGN(GroqResponse reply, parse_groq_response(body));
    // A reply with an empty choices array parses without error, so this test must come before
    // front(), which is undefined on an empty vector.
    if (reply.choices.empty()) {
      return platform::err(flavor == Flavor::kCompletion ? "No response from Groq"
                                                         : "No response from Groq API");
    }
    // The content is a member of a local, not a local itself, so without the move it would be
    // copied.
    return std::move(reply.choices.front().message.content);
  }
  // Only a 401 whose body contains this phrase, in any letter case, gets the key advice; other 401
  // replies fall through to the general text with the service's body attached. The 429 and 403
  // texts below replace the body altogether.
  if (flavor == Flavor::kCompletion && status == 401 &&
      platform::unicode::to_lower(body).find("invalid api key") != std::string::npos) {
    return platform::err(kInvalidKey401);
  }
  if (status == 429) return platform::err(kRateLimited429);
  if (status == 403) return platform::err(kForbidden403);
  if (flavor == Flavor::kCompletion) {
    return platform::err("API error (" + platform::status_text(status) + "): " + body);
  }
  return platform::err("API error " + platform::status_text(status) + ": " + body);
}

}  // namespace assistant
