// The assistant's commands: ask_question, with the application handle and
// the shared state from the framework and no payload keys, and the text
// chat's mode for a message, which tells the page whether an answer is a
// record to confirm.
#include "app/dispatcher.h"
#include "assistant/assistant.h"
#include "assistant/text_chat.h"

namespace app {
namespace {

const char* mode_name(assistant::TextChatMode mode) {
  switch (mode) {
    case assistant::TextChatMode::kCreate:
      return "create";
    case assistant::TextChatMode::kRead:
      return "read";
    case assistant::TextChatMode::kDefault:
      break;
  }
  return "default";
}

}  // namespace

void register_assistant_commands(CommandTable& table) {
  table.add("ask_question", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    TRY_ASSIGN(std::string answer, assistant::ask_question(call.app(), call.state()));
    return Json(answer);
  });
  // A record the page has sent to the CRM, or one in other words that makes
  // the same request: the text chat no longer answers with it when the
  // conversation holds it.
  table.add("text_chat_record_sent", Mode::kSync, [](CommandCall& call) -> Result<Json> {
    TRY_ASSIGN(Json record, call.value("record"));
    assistant::assistant_services(call.app()).sent_records->add(record);
    return Json(nullptr);
  });
  // "create", "read" or "default": how the text chat answers `message` now.
  // Reads the settings file: off the UI thread.
  table.add("text_chat_mode", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    TRY_ASSIGN(std::string message, call.text("message"));
    return Json(mode_name(assistant::text_chat_mode(call.app(), message)));
  });
}

}  // namespace app
