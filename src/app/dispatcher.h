// The command dispatcher: matches a page call by name, decodes its camelCase
// arguments, runs the body (on the calling thread for a synchronous command,
// as a task otherwise) and answers the call exactly once.
// Needs no GTK: tests call dispatch() directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/webview.h"

namespace audio {
struct AppState;
}

namespace app {

using platform::Result;
using Json = nlohmann::json;
// A command's answer. Objects built as Json come out with ascending keys;
// records serialised into an Answer keep their declared field order.
using Answer = nlohmann::ordered_json;

// kSync: on the calling (UI) thread. kAsync: on a task of its own.
// kInOrder: on a task, after every earlier kInOrder call has answered, so
// the page's saves keep the order it sent them in while the UI thread never
// waits for a lock, the keyring or the disk.
enum class Mode { kSync, kAsync, kInOrder };

// The arguments of one call. Each accessor decodes one payload member; its
// error is the exact decode-error text that rejects the call.
class CommandCall {
 public:
  CommandCall(platform::App& app, const platform::Invocation& call);

  platform::App& app() const { return app_; }
  // Events for the calling window.
  platform::EventSink& window() const;
  // The managed state registered at start-up.
  audio::AppState& state() const;

  Result<std::string> text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<int32_t> i32(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<std::vector<Json>> values(std::string_view key) const;
  // Any JSON value, as given.
  Result<Json> value(std::string_view key) const;
  // Optional members: absent or null gives nothing (a flag: `otherwise`).
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<double>> optional_number(std::string_view key) const;
  Result<bool> optional_flag(std::string_view key, bool otherwise) const;

 private:
  bool absent(std::string_view key) const;
  Result<const Json*> member(std::string_view key) const;
  platform::Error invalid(std::string_view key, const std::string& reason) const;

  platform::App& app_;
  const platform::Invocation& call_;
};

using Body = std::function<Result<Answer>(CommandCall&)>;

struct Command {
  std::string name;
  Mode mode;
  Body body;
};

class CommandTable {
 public:
  void add(std::string name, Mode mode, Body body);
  // Exact, case-sensitive match over the whole name.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// Returns false, answering nothing, when the name is not in the table.
bool dispatch(const CommandTable& table, platform::App& app, platform::Invocation call);

// The program's command table, built once.
const CommandTable& command_table();

// The shell's command handler: dispatch() over command_table().
bool invoke_handler(platform::App& app, platform::Invocation call);

// Registration of each subsystem's commands (one file per subsystem).
void register_dispatcher_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_audio_capture_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_rag_commands(CommandTable& table);
void register_assistant_commands(CommandTable& table);
void register_crm_commands(CommandTable& table);

}  // namespace app
