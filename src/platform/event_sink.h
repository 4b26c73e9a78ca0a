// EventSink: pushes a named event with a JSON payload to the page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Thread-safe and fire-and-forget: callable from any thread, never blocks
  // on the UI thread. Events sent before the page is ready are queued.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace platform
