// The text-ask route task: the text chat, then its webhook notification.
#pragma once

#include "bridge/bridge_routes.h"
#include "platform/app.h"

namespace bridge {

// Runs ask_text_question, posts "ai_response" or "ai_error" (source
// "text_chat") and waits for the post, then sends the answer or the error.
// Emits no page event.
void bridge_text_ask(platform::App& app, const TextAskInput& input, AnswerSender answer);

}  // namespace bridge
