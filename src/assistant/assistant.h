// What other subsystems use of the assistant: the question flow and the
// services it reaches the outside through.
//
//   auto answer = assistant::ask_question(app, state);  // text or error text
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assistant/chat_client.h"
#include "assistant/sent_records.h"
#include "audio/app_state.h"
#include "crm/crm.h"
#include "platform/app.h"
#include "platform/result.h"
#include "platform/screen_grabber.h"

namespace assistant {

// The chat service, the screen and how the text chat reaches the CRM,
// registered as managed state of the App (tests register fakes, or shorter
// CRM limits). All members may be used from any thread.
struct AssistantServices {
  GroqClient chat;
  std::unique_ptr<platform::ScreenGrabber> screen;
  crm::SignInOptions crm = {};  // the read-mode sign-in and the CRM requests' limits
  // Held by pointer: it owns a mutex, and the services are built by value.
  std::shared_ptr<SentRecords> sent_records = std::make_shared<SentRecords>();
};

// The services registered on `app`, else the program's own: the real chat
// service and the X11 screen of $DISPLAY.
AssistantServices& assistant_services(platform::App& app);

// Every "{}" in `text`, scanned left to right without overlaps, replaced by
// `value`. One pass: a "{}" inside `value` is never looked at.
std::string replace_placeholders(std::string_view text, std::string_view value);

// The knowledge-base query of an audio question: the transcript's last
// `kAudioQueryWords` words, source tags ("[MIC]", "[SYSTEM]") left out, joined
// by single spaces. The search keys on the query's first keywords, so the
// whole transcript would search the meeting's opening and the tags.
inline constexpr size_t kAudioQueryWords = 200;
std::string audio_search_query(std::string_view transcript);

// Answers the user's question about the live transcript: the prompt template
// (CRM extraction, custom or built-in), a screenshot unless screenshots are
// off, knowledge-base passages when the knowledge base is on, one chat
// request. Blocks (run it as a task); prints its diagnostic lines. Errors:
// "NO_GROQ_KEY: ..." without a key, "Failed to capture screenshot: ...", or
// the chat client's text.
platform::Result<std::string> ask_question(platform::App& app, audio::AppState& state);

}  // namespace assistant
