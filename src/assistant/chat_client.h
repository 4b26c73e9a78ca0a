// The client of the chat-completions service. Each call builds its own HTTP
// request and shares nothing, so one client may be used from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/chat_records.h"
#include "platform/result.h"

namespace assistant {

// The key as sent: every CR and LF removed, then surrounding Unicode white
// space.
std::string strip_line_breaks(std::string_view key);

// The data URL of the question flow's image: a text starting "data:" is kept,
// one starting "iVBOR" (base64 of the PNG signature) is PNG, any other JPEG.
std::string image_data_url(std::string_view image_base64);

class GroqClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.groq.com";
  static constexpr std::string_view kPath = "/openai/v1/chat/completions";

  // `base_url` is scheme and host (tests pass a fake on 127.0.0.1).
  explicit GroqClient(std::string base_url = std::string(kDefaultBaseUrl));

  // One user message: the prompt, then the image when `image_base64` is not
  // empty. An image text over 4 MiB (not a data URL) fails before any request.
  // Returns the first choice's content exactly as received, or an error text.
  platform::Result<std::string> groq_chat_completion(std::string_view api_key,
                                                     const std::string& model,
                                                     const std::string& prompt,
                                                     const std::string& image_base64) const;

  // A system message with `system_prompt`, then `messages` unchanged.
  platform::Result<std::string> groq_chat_messages(std::string_view api_key,
                                                   const std::string& model,
                                                   const std::string& system_prompt,
                                                   std::vector<ChatMessage> messages) const;

  const std::string& base_url() const { return base_url_; }

 private:
  enum class Flavor { kCompletion, kMessages };
  platform::Result<std::string> send(std::string_view api_key, ChatRequest request,
                                     Flavor flavor) const;

  std::string base_url_;
};

}  // namespace assistant
