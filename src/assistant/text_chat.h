// The text chat: one message of the page's chat window answered by the chat
// service, with the conversation so far, an optional photo, the CRM mode's
// system prompt and knowledge-base passages. Reached only through the
// bridge's text-ask route.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"

namespace assistant {

// The lower-cased message asks to send, add, create or save something.
bool has_send_intent(const std::string& lower_message);

// How the text chat answers `message` under the stored CRM settings: create
// mode answers with a record to confirm, read mode with CRM data (which may
// quote rows as JSON), the default mode as a plain assistant. Reads the
// settings file; never fails.
enum class TextChatMode { kDefault, kCreate, kRead };
TextChatMode text_chat_mode(const platform::App& app, const std::string& message);

// Answers `message` (may be empty). `history` is the conversation, oldest
// first, items normally {"type": "user"|"ai", "content": text}; `photo` is
// base64, a data URL or empty. A history that ends with the user's turn of
// this very message (as the page sends it) carries that turn once, as the
// final message. In CRM create mode a record already in the
// history is the answer without any request. Blocks (run it as a task; a
// read-mode sign-in may wait 300 s); emits no event. Errors: "NO_GROQ_KEY: ..."
// without a key (before any other step), else the chat client's text.
platform::Result<std::string> ask_text_question(platform::App& app, const std::string& message,
                                                const std::vector<nlohmann::json>& history,
                                                const std::string& photo);

}  // namespace assistant
