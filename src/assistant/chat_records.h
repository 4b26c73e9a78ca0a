// The chat-completions records: the request as sent (compact JSON, keys in
// declared order) and the part of the reply the program reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace assistant {

struct ImageUrl {
  std::string url;  // a data URL
};

struct TextPart {
  std::string text;
};
struct ImagePart {
  ImageUrl image_url;
};
// Serialised with its tag first: {"type":"text","text":...} or
// {"type":"image_url","image_url":{"url":...}}.
using ContentPart = std::variant<TextPart, ImagePart>;

struct ChatMessage {
  std::string role;                  // "system", "user" or "assistant"
  std::vector<ContentPart> content;  // always an array, even for one part
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<int32_t> max_completion_tokens;  // left out when absent
};

struct ResponseMessage {
  std::string content;
};
struct Choice {
  ResponseMessage message;
};
struct GroqResponse {
  std::vector<Choice> choices;
};

// Compact JSON; invalid UTF-8 is replaced, never thrown on.
std::string serialize(const ChatRequest& request);

// Reads a reply body. Keys the records do not name are ignored; a missing or
// mistyped field (a null content included) or trailing text fails with the
// reader's error text.
platform::Result<GroqResponse> parse_groq_response(const std::string& body);

}  // namespace assistant
