/*
 * Turns a text-ask request body into input and answers it on a task of the App's runner. The
 * parser takes each key on its own and falls back to defaults, so a refusal travels inside the
 * input and is answered by the task before the assistant is asked. The result goes to the webhook
 * first and to the waiting route last.
 */
#include <nlohmann/json.hpp>

#include "assistant/text_chat.h"
#include "bridge/route_tasks.h"
#include "bridge/text_ask_input.h"
#include "bridge/text_ask_task.h"
#include "platform/json_reader.h"
#include "webhook/webhook.h"

namespace bridge {

using Json = nlohmann::json;

TextAskInput parse_text_ask_body(std::string_view body) {
  TextAskInput input;
  auto parsed = platform::parse_json<Json>(body);
  if (!parsed.ok()) {
    // Just the depth error is passed on; any other parse failure leaves the defaults, as a body of
    // {} would.
    if (parsed.error() == platform::json_too_deep_error()) input.refused = parsed.error();
    return input;
  }
  // Moved out, not copied: a message or photo can be tens of MiB.
  Json& doc = *parsed;
  if (!doc.is_object()) return input;
  // Each key is checked alone: {"message": 5, "photo": "x"} gives an empty message and still keeps
  // the photo.
  if (auto m = doc.find("message"); m != doc.end() && m->is_string()) {
    input.message = std::move(m->get_ref<std::string&>());
  }
  if (auto h = doc.find("history"); h != doc.end() && h->is_array()) {
    input.history.assign(std::make_move_iterator(h->begin()), std::make_move_iterator(h->end()));
  }
  if (auto p = doc.find("photo"); p != doc.end() && p->is_string()) {
    input.photo = std::move(p->get_ref<std::string&>());
  }
  return input;
}

void bridge_text_ask(platform::App& app, const TextAskInput& input, AnswerSender answer) {
  if (!input.refused.empty()) {
    try {
      answer->set_value(platform::err(input.refused));
    } catch (const std::future_error&) {
    }
    return;
  }
  platform::Result<std::string> result =
      assistant::ask_text_question(app, input.message, input.history, input.photo);
  if (result.ok()) {
    // Builds its JSON from a copy of the answer, so this must come before the result is moved into
    // the promise below.
    webhook::send_zapier_webhook(app, "ai_response",
                             Json{{"has_photo", !input.photo.empty()},
                                  {"photo_base64", input.photo},
                                  {"response", *result},
                                  {"source", "text_chat"},
                                  {"user_message", input.message}});
  } else {
    webhook::send_zapier_webhook(app, "ai_error",
                             Json{{"error", result.error()},
                                  {"source", "text_chat"},
                                  {"user_message", input.message}});
  }
  try {
    answer->set_value(std::move(result));
  } catch (const std::future_error&) {
    // The bridge thread no longer waits.
  }
}

void AppRouteTasks::text_ask(TextAskInput input, AnswerSender answer) {
  // Captures the App itself, not this object, so the task needs only the App to outlive it. The
  // input is moved in because a photo can be large.
  app_.tasks().spawn([&app = app_, input = std::move(input), answer = std::move(answer)] {
    bridge_text_ask(app, input, answer);
  });
}

}  // namespace bridge
