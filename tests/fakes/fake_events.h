// Records emitted events for assertions; thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_sink.h"

namespace fakes {

// Both sinks append what emit() receives to a mutex-guarded list, in the order the calls take the
// lock, and give it back as a copy, so a test can inspect a result while other threads go on
// emitting. Nothing clears the lists: a result covers the sink's whole life so far.
class FakeEvents final : public platform::EventSink {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Matches the exact name and keeps emission order; a name never emitted gives an empty vector.
  std::vector<nlohmann::json> payloads(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Records when each event was emitted, for bounds on how soon it came.
class TimedEvents final : public platform::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
  };
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stamped under the lock, so times never decrease along the list; any wait for the mutex is
    // included.
    events_.push_back({event, payload, std::chrono::steady_clock::now()});
  }
  std::vector<Event> named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace fakes
