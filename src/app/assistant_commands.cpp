// The assistant's command: ask_question, with the application handle and the
// shared state from the framework and no payload keys.
#include "app/dispatcher.h"
#include "assistant/assistant.h"

namespace app {

void register_assistant_commands(CommandTable& table) {
  table.add("ask_question", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    TRY_ASSIGN(std::string answer, assistant::ask_question(call.app(), call.state()));
    return Json(answer);
  });
}

}  // namespace app
