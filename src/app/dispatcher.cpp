/*
 * Routes each call from the page to its command and sends back the answer. invoke_handler finds
 * the name in a table built once, dispatch chooses where the body runs, and run_body passes its
 * result, or the text of a std::exception, to respond. Bodies read their arguments through
 * CommandCall, which checks JSON types and names the key and command in its errors. kInOrder calls
 * share one queue, drained by one task at a time, so the next starts only when the one before has
 * returned.
 */
#include "app/dispatcher.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include "audio/app_state.h"

namespace app {
namespace {

// The JSON reader's description of a value of the wrong type.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = Json(d).dump();
      // Keeps a float recognisable as one: text without a point or exponent gains ".0", while
      // 1e+300 stays as it is. A non-finite number dumps as null and is left alone.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      // dump() supplies the quotes and escapes the content.
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string wrong_type(const Json& v, const char* wanted) {
  return "invalid type: " + describe(v) + ", expected " + wanted;
}

// Reads a whole number that fits Int, or fails through the caller's callback, which adds key and
// command. For i32, -5 passes the signed branch; 3000000000 goes through the unsigned one, exceeds
// 2147483647 and is refused. A float such as 2.0 is a wrong type, not rounded.
template <class Int>
Result<Int> integer(const Json& v, const char* wanted, const std::function<platform::Error(const std::string&)>& fail) {
  // is_number_integer() is also true for unsigned values, so they are excluded here: reading one
  // above the int64_t maximum as signed would change it.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + wanted);
    }
    return static_cast<Int>(i);
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + wanted);
    }
    return static_cast<Int>(u);
  }
  return fail(wrong_type(v, wanted));
}

}  // namespace

CommandCall::CommandCall(platform::App& app, const platform::Invocation& call)
    : app_(app), call_(call) {}

platform::EventSink& CommandCall::window() const {
  return call_.window != nullptr ? *call_.window : app_.events();
}

audio::AppState& CommandCall::state() const {
  // Registered by start-up before any command can run.
  return *app_.try_state<audio::AppState>();
}

// Example: invalid args `url` for command `open_external_link`: invalid type: null, expected a
// string.
platform::Error CommandCall::invalid(std::string_view key, const std::string& reason) const {
  return platform::err("invalid args `" + std::string(key) + "` for command `" + call_.name +
                       "`: " + reason);
}

// Finds a required key and returns a pointer into the payload, valid only while that payload
// lives. A null value counts as present, so the typed readers report it as a wrong type. A payload
// that is JSON but no object is reported as a missing key.
Result<const Json*> CommandCall::member(std::string_view key) const {
  if (!call_.payload) {
    return invalid(key, "command " + call_.name + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
  }
  const Json& p = *call_.payload;
  auto it = p.is_object() ? p.find(std::string(key)) : p.end();
  if (!p.is_object() || it == p.end()) {
    return invalid(key, "command " + call_.name + " missing required key " + std::string(key));
  }
  return &*it;
}

Result<std::string> CommandCall::text(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  if (!v->is_string()) return invalid(key, wrong_type(*v, "a string"));
  return v->get<std::string>();
}

Result<bool> CommandCall::flag(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  if (!v->is_boolean()) return invalid(key, wrong_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<int64_t> CommandCall::i64(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  return integer<int64_t>(*v, "i64", [&](const std::string& r) { return invalid(key, r); });
}

Result<int32_t> CommandCall::i32(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  return integer<int32_t>(*v, "i32", [&](const std::string& r) { return invalid(key, r); });
}

// One wrong element fails the whole list: ["a", 3] reports integer `3`, expected a string. An
// empty array gives an empty vector.
Result<std::vector<std::string>> CommandCall::texts(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  if (!v->is_array()) return invalid(key, wrong_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_string()) return invalid(key, wrong_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<Json>> CommandCall::values(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  if (!v->is_array()) return invalid(key, wrong_type(*v, "a sequence"));
  return std::vector<Json>(v->begin(), v->end());
}

Result<Json> CommandCall::value(std::string_view key) const {
  TRY_ASSIGN(const Json* v, member(key));
  return *v;
}

// A bytes payload, a payload that is no object, a missing key and a null value all count as
// absent. The optional readers ask this first, so none of these is an error for them; a present
// value of the wrong type still is.
bool CommandCall::absent(std::string_view key) const {
  const Json* p = call_.payload ? &*call_.payload : nullptr;
  const std::string k(key);
  return p == nullptr || !p->is_object() || !p->contains(k) || p->at(k).is_null();
}

Result<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  if (absent(key)) return std::optional<std::string>();
  TRY_ASSIGN(std::string v, text(key));
  return std::optional<std::string>(std::move(v));
}

Result<std::optional<double>> CommandCall::optional_number(std::string_view key) const {
  if (absent(key)) return std::optional<double>();
  // at() cannot miss here, since absent() has just found the key. Integers are accepted too: 5
  // becomes 5.0.
  const Json& v = call_.payload->at(std::string(key));
  if (!v.is_number()) return invalid(key, wrong_type(v, "a number"));
  return std::optional<double>(v.get<double>());
}

Result<bool> CommandCall::optional_flag(std::string_view key, bool otherwise) const {
  if (absent(key)) return otherwise;
  return flag(key);
}

void CommandTable::add(std::string name, Mode mode, Body body) {
  commands_.push_back(Command{std::move(name), mode, std::move(body)});
}

// Returns the first match, so a second command added under the same name would never run. The
// pointer goes into a vector, and a later add may move its elements: finish the table before
// dispatching.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

void run_body(const Command& command, platform::App& app, const platform::Invocation& call) {
  Result<Answer> result = platform::err("command failed");
  try {
    CommandCall args(app, call);
    result = command.body(args);
  } catch (const std::exception& e) {
    result = platform::err(e.what());
  }
  // Outside the try, so the body's outcome is answered once, whether it returned or threw a
  // std::exception.
  call.respond(std::move(result));
}

// The kInOrder calls not yet answered, oldest first; one task at a time
// runs them. Managed state of the App.
class InOrderCalls {
 public:
  // Queues the call and starts a drain task only if none is running. Both are decided under one
  // lock: drain clears running_ only when it sees the queue empty, so a new call is either picked
  // up by it or starts a new task.
  void add(platform::App& app, std::function<void()> call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(std::move(call));
      if (running_) return;
      running_ = true;
    }
    // The task keeps a bare this, so the object must outlive it.
    app.tasks().spawn([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // Runs without the lock, so calls can be queued while a slow save is under way.
      next();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  bool running_ = false;                       // guarded by mutex_
};

}  // namespace

// Returns false for an unknown name without answering the call. Tasks keep the command's address
// and a reference to the App, so both must outlive them, while the call itself is moved into the
// task.
bool dispatch(const CommandTable& table, platform::App& app, platform::Invocation call) {
  const Command* command = table.find(call.name);
  if (command == nullptr) return false;
  switch (command->mode) {
    case Mode::kSync:
      run_body(*command, app, call);
      break;
    case Mode::kAsync:
      app.tasks().spawn([command, &app, call = std::move(call)]() { run_body(*command, app, call); });
      break;
    case Mode::kInOrder:
      app.state<InOrderCalls>().add(
          app, [command, &app, call = std::move(call)]() { run_body(*command, app, call); });
      break;
  }
  return true;
}

void register_dispatcher_commands(CommandTable& table) {
  table.add("rag_reindex_all", Mode::kSync, [](CommandCall&) -> Result<Json> { return Json(); });
  table.add("regenerate_rag_embeddings", Mode::kSync, [](CommandCall&) -> Result<Json> {
    std::printf("RAG: Embeddings feature disabled. Skipping regeneration.\n");
    std::fflush(stdout);
    return Json();
  });
}

// Built on first use; C++ makes that initialisation run once even with several threads. The table
// is const afterwards, so lookups need no lock and the command pointers held by tasks stay valid.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_dispatcher_commands(t);
    register_audio_commands(t);
    register_audio_capture_commands(t);
    register_config_commands(t);
    register_rag_commands(t);
    register_assistant_commands(t);
    register_crm_commands(t);
    return t;
  }();
  return table;
}

bool invoke_handler(platform::App& app, platform::Invocation call) {
  return dispatch(command_table(), app, std::move(call));
}

}  // namespace app
