// Calls a command of the program's table the way the page does and waits
// for its answer.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"

namespace testenv {

struct Reply {
  bool handled = false;
  bool resolved = false;
  nlohmann::json value;
  std::string error;
};

// Sends the call and returns at once (as the window's thread does); the
// future holds the answer. An unknown name gives a ready Reply{}.
inline std::future<Reply> send(platform::App& app, const std::string& name,
                               std::optional<nlohmann::json> payload = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  platform::Invocation inv;
  inv.name = name;
  inv.payload = std::move(payload);
  inv.respond = [promise](platform::Result<nlohmann::json> r) {
    Reply reply;
    reply.handled = true;
    reply.resolved = r.ok();
    if (r.ok()) {
      reply.value = *r;
    } else {
      reply.error = r.error();
    }
    promise->set_value(reply);
  };
  if (!app::dispatch(app::command_table(), app, std::move(inv))) promise->set_value(Reply{});
  return future;
}

inline Reply call(platform::App& app, const std::string& name,
                  std::optional<nlohmann::json> payload = nlohmann::json::object()) {
  return send(app, name, std::move(payload)).get();
}

}  // namespace testenv
