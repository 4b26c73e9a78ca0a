// The desktop shell: one GTK window with a WebKit view that shows the page
// from the embedded asset table, and the bridge between the page's script
// and the native command dispatcher. Only webview.cpp sees GTK and WebKit.
//
// The page gets one frozen object, `window.halvix`, with
//   invoke(name, args) -> Promise: resolves with the command's JSON answer,
//                         rejects with the plain error text;
//   listen(event, handler) -> Promise of an unlisten function; the handler
//                         receives {event, payload}.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/assets.h"
#include "platform/result.h"

namespace platform {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // application path inside the asset table
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// Everything the shell needs to open the window; constant after the build.
struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::span<const AssetRecord> assets;
  std::string content_security_policy;
  std::span<const uint8_t> icon_rgba;  // 16 x 16 pixels, 8-bit RGBA
  int icon_size = 16;
};

// One command call from the page.
struct Invocation {
  std::string name;
  // The JSON argument object; nullopt when the page sent raw bytes.
  std::optional<nlohmann::json> payload;
  // Events for the calling window.
  EventSink* window = nullptr;
  // Answers the call exactly once, from any thread: a JSON value resolves
  // the page's promise, an error text rejects it. Ordered, so records keep
  // their declared field order on the way to the page.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

class PendingTexts;

// The page's command message {cmd, args, bytes, texts} from its JSON text:
// the call's name and payload (nullopt for a bytes call). Fails with
// "invalid command call" when it is no such object, or with the reader's
// error when it is no JSON or nests too deep.
//
// `texts` lists the ids of the long texts that the page's script sent ahead
// (taken from `pending`); each stands in the arguments as {"\u0000text": i}
// for the i-th of them, and becomes that text again. A text named but not
// sent fails the call.
Result<Invocation> decode_command_message(std::string_view json_text,
                                          PendingTexts* pending = nullptr);

// Returns false when the name is no command; the call is then rejected with
// "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invocation)>;
using SetupHook = std::function<void(App&)>;

struct RunOptions {
  bool automation = false;  // allow WebKitWebDriver to drive the window (tests)
  // When the window is closed (by the user or WebDriver) it is hidden at
  // once and destroyed when the page's "window-closing" listeners have
  // settled (a pending save sent and answered), which they do within this
  // long, or a CRM record's send they wait for has ended (CloseHolds). What
  // they could not do is shown in a message dialog before the window goes.
  std::chrono::milliseconds page_closing_bound{10000};
  // Runs on the main thread when the window closes, before it hides.
  std::function<void()> on_closing;
};

class Builder {
 public:
  Builder();
  ~Builder();

  App& app();
  template <class T>
  Builder& manage(std::unique_ptr<T> value) {
    app().manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Brings the window forward (another start asked for it). Main thread
  // only; does nothing before the window exists or once it is closing.
  void present_window();

  // Opens the display, creates the window, loads the page, runs the setup
  // hook once and then the event loop until the window is closed. Returns an
  // error when the display cannot be opened or the window cannot be made.
  Result<void> run(const Context& context, const RunOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
