/*
 * Converts between the chat records and the service's JSON in both directions. Writing goes
 * through an ordered document, so members leave in the order they are assigned; reading checks the
 * presence and type of each member it needs before touching it, and the first mismatch ends the
 * parse with an error naming the field. Members it does not need are ignored.
 */
#include "assistant/chat_records.h"

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace assistant {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

OrderedJson part_json(const ContentPart& part) {
  OrderedJson j;
  if (const auto* text = std::get_if<TextPart>(&part)) {
    j["type"] = "text";
    j["text"] = text->text;
  } else {
    const auto& image = std::get<ImagePart>(part);
    j["type"] = "image_url";
    j["image_url"]["url"] = image.image_url.url;
  }
  return j;
}

platform::Error missing(const char* field) {
  return platform::err(std::string("missing field `") + field + "`");
}

// A null content, for instance, gives "invalid type: null for field `content`, expected a string".
platform::Error wrong_type(const char* field, const Json& v, const char* expected) {
  return platform::err(std::string("invalid type: ") + v.type_name() + " for field `" + field +
                       "`, expected " + expected);
}

// Takes the content out of `j`: an answer is not copied on its way out.
platform::Result<Choice> read_choice(Json& j) {
  if (!j.is_object()) return wrong_type("choices", j, "an object");
  auto message = j.find("message");
  if (message == j.end()) return missing("message");
  if (!message->is_object()) return wrong_type("message", *message, "an object");
  auto content = message->find("content");
  if (content == message->end()) return missing("content");
  if (!content->is_string()) return wrong_type("content", *content, "a string");
  // get_ref throws on a type mismatch, so the is_string test above has to come first. The move
  // leaves an emptied string behind in the document, which the caller discards.
  return Choice{ResponseMessage{std::move(content->get_ref<std::string&>())}};
}

}  // namespace

std::string serialize(const ChatRequest& request) {
  OrderedJson j;
  j["model"] = request.model;
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& m : request.messages) {
    OrderedJson message;
    message["role"] = m.role;
    OrderedJson content = OrderedJson::array();
    for (const ContentPart& p : m.content) content.push_back(part_json(p));
    message["content"] = std::move(content);
    messages.push_back(std::move(message));
  }
  j["messages"] = std::move(messages);
  // Without a limit the member is left out entirely instead of being sent as null.
  if (request.max_completion_tokens) j["max_completion_tokens"] = *request.max_completion_tokens;
  // Compact output. The replace handler writes U+FFFD for bytes that are not valid UTF-8; the
  // default handler would throw on them.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

platform::Result<GroqResponse> parse_groq_response(const std::string& body) {
  auto parsed = platform::parse_json<Json>(body);
  if (!parsed.ok()) return std::move(parsed).take_error();
  // Held as a mutable local so that read_choice can move the texts out of it.
  Json j = std::move(parsed).value();
  if (!j.is_object()) return platform::err(std::string("invalid type: ") + j.type_name() +
                                           ", expected an object");
  auto choices = j.find("choices");
  if (choices == j.end()) return missing("choices");
  if (!choices->is_array()) return wrong_type("choices", *choices, "an array");
  GroqResponse response;
  for (Json& c : *choices) {
    // One malformed choice fails the whole reply, even when an earlier one was good. An empty
    // array runs no pass and returns a response without choices, which the caller must expect.
    TRY_ASSIGN(Choice choice, read_choice(c));
    response.choices.push_back(std::move(choice));
  }
  return response;
}

}  // namespace assistant
