// The text-ask route task: the text chat, then its webhook notification.
#pragma once

#include "bridge/bridge_routes.h"
#include "platform/app.h"

namespace bridge {

// Runs ask_text_question, queues "ai_response" or "ai_error" (source
// "text_chat") for the webhook, then sends the answer or the error without
// waiting for the post.
// Emits no page event.
void bridge_text_ask(platform::App& app, const TextAskInput& input, AnswerSender answer);

}  // namespace bridge
