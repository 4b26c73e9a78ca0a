#include "platform/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/close_holds.h"
#include "platform/message_dialog_gtk.h"
#include "platform/opener.h"
#include "platform/page_bridge.h"
#include "platform/pending_texts.h"

namespace platform {
namespace {

constexpr char kScheme[] = "halvix";
constexpr char kOriginPrefix[] = "halvix://localhost/";
constexpr char kHandlerName[] = "halvix";
constexpr char kTextHandlerName[] = "halvix_text";
// The page answers its close within the closing bound; the window waits
// this much more before it stops waiting for that answer.
constexpr std::chrono::milliseconds kPageAnswerMargin{2000};
// While work the close waits for is under way, how often it looks again.
constexpr std::chrono::milliseconds kHeldCloseRecheck{250};

// Runs before the page's own script. Only invoke and listen are exposed; the
// emit hook is a non-writable, non-enumerable property the native side calls.
constexpr char kBridgeScript[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.halvix;
  const listeners = new Map();
  let nextId = 1;
  const plain = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e)));
  // A long text (a document's) is sent ahead of its command in pieces, a
  // message each, and a stand-in takes its place in the arguments: the
  // window's thread then converts one piece at a time between its other
  // work, where one message holding the whole text would hold it for seconds.
  const textChannel = window.webkit.messageHandlers.halvix_text;
  const LONG_TEXT = 1 << 20;
  let nextText = 1;
  const sendAhead = async (text) => {
    const id = nextText++;
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + LONG_TEXT, text.length);
      // Both halves of a surrogate pair go in one piece.
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      await textChannel.postMessage({ id, piece: text.slice(at, end) });
      at = end;
    }
    return id;
  };
  const plainObject = (v) => v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype;
  const lift = (value, long) => {
    if (typeof value === 'string') {
      if (value.length < LONG_TEXT) return value;
      long.push(value);
      return { '\u0000text': long.length - 1 };
    }
    if (Array.isArray(value)) return value.map((v) => lift(v, long));
    if (!plainObject(value)) return value;
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = lift(v, long);
    return out;
  };
  // Posts at once unless long texts go ahead.
  const post = async (cmd, args) => {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return channel.postMessage({ cmd, bytes: true });
    const long = [];
    const message = { cmd, args: args === undefined ? {} : lift(args, long) };
    if (long.length > 0) {
      message.texts = [];
      for (const text of long) message.texts.push(await sendAhead(text));
    }
    return channel.postMessage(message);
  };
  const invoke = (cmd, args) =>
    // The answer is {"ok": value} or {"err": text}: an error travels as JSON
    // so it reaches the page whole, NUL bytes included.
    post(cmd, args).then((text) => {
      const answer = JSON.parse(text);
      if ('err' in answer) throw answer.err;
      return answer.ok;
    }, (e) => { throw plain(e); });
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(id); });
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set.values()]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  // The native side hands over the events it queued when the load has
  // finished, which can be before the page's own (deferred) scripts have run
  // and listened: such events wait for them.
  let early = [];
  document.addEventListener('DOMContentLoaded', () => {
    const waiting = early;
    early = null;
    for (const [event, payload] of waiting) dispatch(event, payload);
  }, { once: true });
  Object.defineProperty(window, '__halvixEmit', {
    value: (event, payload) => {
      if (early) early.push([event, payload]);
      else dispatch(event, payload);
    },
  });
  // Called by the native side when the window closes: the page's
  // "window-closing" listeners may return a promise (a pending save), and the
  // window goes once every one has settled. Each may resolve to lines that
  // tell the user what could not be done; they come back together.
  Object.defineProperty(window, '__halvixClosing', {
    value: async (withinMs) => {
      const set = listeners.get('window-closing');
      const waits = [];
      for (const handler of set ? [...set.values()] : []) {
        try { waits.push(handler({ event: 'window-closing', payload: { withinMs } })); } catch (e) { console.error(e); }
      }
      const settled = await Promise.allSettled(waits);
      return settled.flatMap((r) => (r.status === 'fulfilled' && Array.isArray(r.value) ? r.value : []))
        .filter((line) => typeof line === 'string');
    },
  });
  Object.defineProperty(window, 'halvix', { value: Object.freeze({ invoke, listen }) });
})();)JS";

bool is_own_uri(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, kOriginPrefix);
}

template <class F>
void post_to_main(F fn) {
  // g_main_context_invoke runs inline on a worker before gtk_main starts;
  // an idle source always runs on the main loop.
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

// Emits to the page on the main loop; queues until the page has loaded.
class PageEvents final : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    post_to_main([this, script = script_for(event, payload)]() { deliver(script); });
  }

  // Main thread only.
  void attach(WebKitWebView* view) { view_ = view; }
  // Queues an event for the page that loads next (main thread only).
  void emit_to_next_page(const std::string& event, const nlohmann::json& payload) {
    ready_ = false;
    queue_.push_back(script_for(event, payload));
  }
  void set_ready(bool ready) {
    ready_ = ready;
    if (!ready_) return;
    while (!queue_.empty()) {
      run(queue_.front());
      queue_.pop_front();
    }
  }

 private:
  static std::string script_for(const std::string& event, const nlohmann::json& payload) {
    return "window.__halvixEmit(" + nlohmann::json(event).dump() + "," +
           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  }
  void deliver(const std::string& script) {
    if (ready_ && view_ != nullptr) {
      run(script);
    } else {
      queue_.push_back(script);
    }
  }
  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_ = nullptr;  // main thread only
  bool ready_ = false;             // main thread only
  std::deque<std::string> queue_;  // main thread only
};

// One pending page promise; answered once, on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void answer(const std::shared_ptr<PendingReply>& pending, Result<nlohmann::ordered_json> result) {
  if (pending->answered.exchange(true)) return;
  nlohmann::ordered_json envelope;
  if (result.ok()) {
    envelope["ok"] = std::move(result).value();
  } else {
    envelope["err"] = result.error();
  }
  // The dump escapes every control byte, so the C string below is the whole text.
  std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  post_to_main([pending, text = std::move(text)]() {
    JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  });
}

}  // namespace

struct Builder::Impl {
  PageEvents events;
  App app{"", events};
  SetupHook setup;
  InvokeHandler invoke;
  const Context* context = nullptr;
  RunOptions options;
  PendingTexts texts;  // main thread only
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Closing: main thread only. The Impl outlives the main loop, so a late
  // answer of the page finds these still there.
  bool closing = false;
  bool closed = false;
  guint closing_timer = 0;
  // The page's address, loaded again when its web process ends: main thread only.
  std::string page_url;
  bool page_loaded = false;  // since the page was last (re)loaded

  // What an answer that may come after this Impl has gone reaches it
  // through (the page's closing call, when the view goes unanswered first):
  // null once it has gone. The program's Impl lives to the end; a test's
  // does not.
  std::shared_ptr<Impl*> self_cell = std::make_shared<Impl*>(this);

  explicit Impl(std::string identifier) : app(std::move(identifier), events) {}
  ~Impl() { *self_cell = nullptr; }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    if (is_own_uri(uri)) {
      asset = lookup_asset(self->context->assets, webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    std::string type(content_type_for(asset->key));
    std::string policy = self->context->content_security_policy;
    // Registered by the setup hook, which runs before the first request is served.
    if (const auto* bridge = self->app.try_state<BridgeEndpoint>()) {
      policy = fill_bridge_port(policy, bridge->port);
      if (type == "text/html") asset->bytes = fill_bridge_port(asset->bytes, bridge->port);
    }
    auto* bytes_copy = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_copy->data(), bytes_copy->size(),
        [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only our own page may call commands.
    if (!is_own_uri(webkit_web_view_get_uri(self->view))) {
      answer(pending, err("Command calls are accepted only from the application's page"));
      return TRUE;
    }
    char* json_text = jsc_value_to_json(value, 0);
    auto decoded = decode_command_message(json_text != nullptr ? json_text : "null", &self->texts);
    g_free(json_text);
    if (!decoded.ok()) {
      answer(pending, std::move(decoded).take_error());
      return TRUE;
    }
    Invocation call = std::move(decoded).value();
    call.window = &self->events;
    call.respond = [pending](Result<nlohmann::ordered_json> r) { answer(pending, std::move(r)); };
    std::string name = call.name;
    bool handled = false;
    try {
      handled = self->invoke && self->invoke(self->app, std::move(call));
    } catch (const std::exception& e) {
      answer(pending, err(e.what()));
      return TRUE;
    }
    if (!handled) answer(pending, err("Command " + name + " not found"));
    return TRUE;
  }

  // A piece of a long text that the page's script sends ahead of its command.
  static gboolean on_text_piece(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    Result<void> added = err("invalid text piece");
    if (is_own_uri(webkit_web_view_get_uri(self->view)) && jsc_value_is_object(value)) {
      JSCValue* id = jsc_value_object_get_property(value, "id");
      JSCValue* piece = jsc_value_object_get_property(value, "piece");
      const double n = jsc_value_is_number(id) ? jsc_value_to_double(id) : -1;
      if (n >= 0 && n <= 9007199254740991.0 && jsc_value_is_string(piece)) {
        // As bytes: a NUL in the text would end a C string.
        GBytes* bytes = jsc_value_to_string_as_bytes(piece);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        added = self->texts.append(static_cast<uint64_t>(n), std::string_view(data, size));
        g_bytes_unref(bytes);
      }
      g_object_unref(id);
      g_object_unref(piece);
    }
    if (added.ok()) {
      JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
      webkit_script_message_reply_return_value(reply, null);
      g_object_unref(null);
    } else {
      webkit_script_message_reply_return_error_message(reply, added.error().c_str());
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    // Links that leave the page go to the system browser, never into this view.
    if (uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") ||
                           g_str_has_prefix(uri, "mailto:"))) {
      auto r = open_with_default_handler(uri);
      if (!r.ok()) std::fprintf(stderr, "Failed to open link: %s\n", r.error().c_str());
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
      self->events.set_ready(false);
      self->texts.clear();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      const bool own = is_own_uri(webkit_web_view_get_uri(view));
      self->page_loaded = self->page_loaded || own;
      self->events.set_ready(own);
    }
  }

  // The native side (a recording, the bridge, the knowledge base) does not
  // depend on the page, so a page whose web process ended is loaded again
  // and takes the program's state from the native side as at start; events
  // wait for it, a note for the page first.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->texts.clear();
    // A close under way ends the program; its wait for the page ends with
    // the page's error.
    if (self->closing) return;
    const char* how = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended"
                                                                          : "crashed";
    std::fprintf(stderr, "The page's web process %s; loading the page again\n", how);
    self->events.emit_to_next_page("page-restarted",
                                   std::string("The page was restarted: its web process ") + how +
                                       ". The rest of the program, a recording included, went on.");
    // A web process that ends before the page is back would end again at
    // once: the next load then waits a second, so a lasting fault cannot spin.
    const guint delay_ms = self->page_loaded ? 0 : 1000;
    self->page_loaded = false;
    g_timeout_add(
        delay_ms,
        [](gpointer p) -> gboolean {
          auto* impl = static_cast<Impl*>(p);
          if (!impl->closing) webkit_web_view_load_uri(impl->view, impl->page_url.c_str());
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context->package.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                       return static_cast<Impl*>(p)->view;
                     }),
                     self);
  }

  Result<void> create_window(const WindowConfig& config) {
    auto data_dir = app.app_data_dir();
    WebKitWebsiteDataManager* manager = nullptr;
    if (data_dir.ok()) {
      std::string base = (*data_dir / "webview").string();
      std::string cache = (*data_dir / "webview-cache").string();
      // Own base directory: localStorage survives restarts.
      manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                       this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::halvix",
                     G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::halvix_text",
                     G_CALLBACK(&Impl::on_text_piece), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kTextHandlerName, nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     this);
    events.attach(view);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return err("failed to create window");
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
    set_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);
    // The window manager's close and WebDriver's "close window" (the view's
    // close signal) both let the page finish first.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->begin_close();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<Impl*>(self)->begin_close();
                     }),
                     this);

    page_url = std::string(kOriginPrefix) + config.url;
    webkit_web_view_load_uri(view, page_url.c_str());
    return ok();
  }

  // Hides the window and asks the page to settle within the closing bound;
  // the window is destroyed (ending the main loop) when it has, or when the
  // bound and a margin have passed with no work under way that the close
  // waits for (a CRM record's send). Destroying it at once would end the web
  // process with a delayed save still unsent. What the page says it could
  // not do is shown first, in a message dialog: the window is gone already.
  void begin_close() {
    if (closing) return;
    closing = true;
    if (options.on_closing) options.on_closing();
    gtk_widget_hide(window);
    arm_closing_timer(options.page_closing_bound + kPageAnswerMargin);
    std::string settle = "if (window.__halvixClosing) return await window.__halvixClosing(" +
                         std::to_string(options.page_closing_bound.count()) + "); return [];";
    webkit_web_view_call_async_javascript_function(
        view, settle.c_str(), static_cast<gssize>(settle.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer cell_ptr) {
          using Cell = std::shared_ptr<Impl*>;
          std::unique_ptr<Cell> cell(static_cast<Cell*>(cell_ptr));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          std::vector<std::string> untold;
          if (value != nullptr) {
            untold = closing_lines(value);
            g_object_unref(value);
          }
          Impl* self = **cell;
          if (error != nullptr) {
            if (self != nullptr && !self->closed) {
              std::fprintf(stderr, "The page's closing work failed: %s\n", error->message);
            }
            g_error_free(error);
          }
          if (self != nullptr) self->finish_close(untold);
        },
        new std::shared_ptr<Impl*>(self_cell));
  }

  void arm_closing_timer(std::chrono::milliseconds after) {
    closing_timer = g_timeout_add(
        static_cast<guint>(after.count()),
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          impl->closing_timer = 0;
          if (impl->app.state<CloseHolds>().busy()) {
            impl->arm_closing_timer(kHeldCloseRecheck);
            return G_SOURCE_REMOVE;
          }
          const long long bound = impl->options.page_closing_bound.count();
          std::fprintf(stderr, "The page did not finish within %lld ms of the window closing\n",
                       bound);
          impl->finish_close({"The page did not finish its last work within " +
                              std::to_string(bound / 1000) +
                              " s of the window closing: a setting changed or a record sent "
                              "just before may not have been stored."});
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The page's closing answer: an array of texts.
  static std::vector<std::string> closing_lines(JSCValue* value) {
    std::vector<std::string> lines;
    char* json_text = jsc_value_to_json(value, 0);
    if (json_text == nullptr) return lines;
    auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    g_free(json_text);
    if (!parsed.is_array()) return lines;
    for (const auto& line : parsed) {
      if (line.is_string()) lines.push_back(line.get<std::string>());
    }
    return lines;
  }

  void finish_close(const std::vector<std::string>& untold) {
    if (closed) return;
    closed = true;
    if (closing_timer != 0) g_source_remove(closing_timer);
    closing_timer = 0;
    if (!untold.empty()) {
      std::string text;
      for (const auto& line : untold) {
        std::fprintf(stderr, "%s\n", line.c_str());
        text += (text.empty() ? "" : "\n\n") + line;
      }
      if (auto* dialog = app.try_state<MessageDialog>()) {
        dialog->show_and_wait("Halvix could not finish everything before closing", text);
      }
    }
    gtk_widget_destroy(window);
  }

  void set_icon() {
    const Context& c = *context;
    if (c.icon_rgba.size() != static_cast<size_t>(c.icon_size * c.icon_size * 4)) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 c.icon_size, c.icon_size, c.icon_size * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
};

Builder::Builder() : impl_(std::make_unique<Impl>("")) {}
Builder::~Builder() = default;

App& Builder::app() { return impl_->app; }

void Builder::present_window() {
  if (impl_->window == nullptr || impl_->closing) return;
  gtk_window_present(GTK_WINDOW(impl_->window));
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}

Result<void> Builder::run(const Context& context, const RunOptions& options) {
  if (context.windows.empty()) return err("the application context has no window");
  impl_->context = &context;
  impl_->options = options;
  impl_->app.set_identifier(context.package.identifier);
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to open the display");
  // gtk_init adopts the user's locale; numbers must keep a '.' separator.
  std::setlocale(LC_NUMERIC, "C");

  struct Start {
    Impl* impl;
    Result<void> result;
  } start{impl_.get(), ok()};
  // The loop runs first; the window and the setup hook come from inside it.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Start*>(p);
        s->result = s->impl->create_window(s->impl->context->windows.front());
        if (!s->result.ok()) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        // One managed before the run (a test's) takes the desktop one's place.
        if (s->impl->app.try_state<MessageDialog>() == nullptr) {
          s->impl->app.manage(make_gtk_message_dialog(GTK_WINDOW(s->impl->window)));
        }
        if (s->impl->setup) s->impl->setup(s->impl->app);
        // Shown only once set-up has run: a start that ends there (a taken
        // port) shows its message alone, never the window first.
        if (s->impl->context->windows.front().visible) gtk_widget_show_all(s->impl->window);
        return G_SOURCE_REMOVE;
      },
      &start);
  gtk_main();
  return std::move(start.result);
}

}  // namespace platform
