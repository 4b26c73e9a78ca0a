// Runs the program's own command table for a test of the page outside the
// window: one JSON request a line on stdin, {"id", "name", "args"}; one answer
// a line on stdout, {"id", "value"} or {"id", "error"}, in the order the
// commands end. The settings and the knowledge base live under the XDG folders
// of the environment.
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "audio/app_state.h"
#include "fakes/fake_events.h"
#include "platform/app.h"
#include "rag/rag.h"

int main() {
  fakes::FakeEvents events;
  platform::App app("com.halvix.command-host", events);
  app.manage(std::make_unique<audio::AppState>());
  // As the program's setup hook: the knowledge-base commands work, or answer
  // that no manager is installed.
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::cerr << "Failed to initialize RAG manager: " << r.error() << std::endl;
  }
  std::mutex out_mutex;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    nlohmann::json id = request.value("id", nlohmann::json());
    platform::Invocation call;
    call.name = request.value("name", "");
    call.payload = request.value("args", nlohmann::json::object());
    call.respond = [id, &out_mutex](platform::Result<nlohmann::ordered_json> r) {
      nlohmann::ordered_json answer = {{"id", id}};
      if (r.ok()) {
        answer["value"] = *r;
      } else {
        answer["error"] = r.error();
      }
      std::lock_guard<std::mutex> lock(out_mutex);
      std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    };
    if (!app::invoke_handler(app, std::move(call))) {
      std::lock_guard<std::mutex> lock(out_mutex);
      std::cout << nlohmann::json{{"id", id}, {"error", "unknown command"}}.dump() << std::endl;
    }
  }
  app.tasks().wait_idle();
  return 0;
}
