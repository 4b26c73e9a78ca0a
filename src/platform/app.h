// App: the application handle every subsystem receives. It carries the
// application's identity, its event sink, its task runner and the managed
// state registered at start-up. Thread-safe once start-up has registered the
// state; it lives as long as the process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/event_sink.h"
#include "platform/result.h"
#include "platform/task_runner.h"

namespace platform {

class App {
 public:
  // `events` is borrowed and must outlive the App.
  App(std::string identifier, EventSink& events);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& identifier() const { return identifier_; }
  // Set once by the shell from the application context, before any command runs.
  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }
  EventSink& events() const { return events_; }
  void emit(const std::string& event, const nlohmann::json& payload) const {
    events_.emit(event, payload);
  }
  TaskRunner& tasks() { return tasks_; }

  // The per-user application-data folder named by the identifier
  // ($XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>). Not created.
  Result<std::filesystem::path> app_data_dir() const;

  // Registers the one value of type T. Call before any command can run.
  template <class T>
  void manage(std::unique_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }

  // The managed value of type T, or nullptr when none is registered.
  template <class T>
  T* try_state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The managed value of type T; a default-constructed one is registered on
  // first use, so services that need no start-up work exist in every App.
  template <class T>
  T& state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<void>& slot = state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::string identifier_;
  EventSink& events_;
  TaskRunner tasks_;
  mutable std::mutex mutex_;
  // Guarded by mutex_. Last member: managed values are destroyed first, while
  // the rest of the App they may still use is intact.
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace platform
