// Drives the real shell (GTK window + WebKit view) under the test session's
// virtual display with a small page that reports back through a command.
#include "platform/webview.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <brotli/encode.h>

#include "platform/close_holds.h"
#include "platform/message_dialog.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

std::vector<uint8_t> compress(const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

constexpr char kPage[] = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script>
const { invoke, listen } = window.halvix;
const early = [];
listen('early', (ev) => early.push(ev.payload));
(async () => {
  const r = { early };
  r.keys = Object.keys(window.halvix).sort().join(',');
  r.frozen = Object.isFrozen(window.halvix);
  r.echo = await invoke('echo', { x: [1, 'two'] });
  r.noArgs = await invoke('echo');
  try { await invoke('fail', {}); } catch (e) { r.failType = typeof e; r.fail = e; }
  try { await invoke('nope', {}); } catch (e) { r.unknown = e; }
  try { await invoke('echo', new Uint8Array([1, 2])); } catch (e) { r.bytes = e; }
  // A document's text goes in pieces: one ends inside a surrogate pair.
  const long = 'a'.repeat((1 << 20) - 1) + '\u{1F600}' + 'é\u0000z'.repeat(1000);
  await invoke('keep', { files: [{ name: 'doc.txt', content: long }, { name: 'two', content: long + 'b' }] });
  const got = [];
  let unlisten;
  unlisten = await listen('ping', (ev) => {
    got.push(ev.payload);
    if (got.length === 1) {
      unlisten();
      invoke('emit_from_worker');
      setTimeout(() => invoke('report', { r, got, early }), 500);
    }
  });
  r.unlistenType = typeof unlisten;
  await invoke('emit_from_worker');
})();
</script></body></html>)HTML";

// The context of a test window `title` showing the one page `records` holds.
Context page_context(std::span<const AssetRecord> records, const std::string& title) {
  Context context;
  context.package = {"WebViewTest", "0.0.1", "com.halvix.webview-test"};
  WindowConfig window;
  window.label = "main";
  window.title = title;
  window.url = "index.html";
  context.windows.push_back(window);
  context.assets = records;
  context.content_security_policy = "default-src 'none'; script-src 'unsafe-inline'";
  return context;
}

TEST(WebView, CommandsAndEventsCrossThePageBoundary) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  testsupport::TempDir data("webview");
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);

  auto page = compress(kPage);
  AssetRecord records[] = {{"/index.html", page.data(), page.size()}};
  const Context context = page_context(records, "WebViewTest");

  nlohmann::json report;
  nlohmann::json kept;
  std::vector<std::string> calls;
  Builder builder;
  builder.setup([](App& app) { app.emit("early", "queued before load"); });
  builder.invoke_handler([&](App& app, Invocation call) {
    calls.push_back(call.name);
    if (call.name == "echo") {
      if (!call.payload) {
        call.respond(err("bytes"));
      } else {
        call.respond(nlohmann::ordered_json(*call.payload));
      }
    } else if (call.name == "keep") {
      kept = *call.payload;
      call.respond(nlohmann::ordered_json());
    } else if (call.name == "fail") {
      // A NUL byte must not cut the text short on its way to the page.
      call.respond(err(std::string("Body failed:\0 cause", 19)));
    } else if (call.name == "emit_from_worker") {
      // Both the event and the answer come from a thread that is not the UI's.
      std::thread([&app, call = std::move(call)]() {
        app.emit("ping", nlohmann::json{{"n", 1}});
        call.respond(nlohmann::ordered_json());
      }).join();
    } else if (call.name == "report") {
      report = *call.payload;
      call.respond(nlohmann::ordered_json());
      gtk_main_quit();
    } else {
      return false;
    }
    return true;
  });
  // A watchdog so a broken page cannot hang the suite.
  g_timeout_add_seconds(30, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  auto run = builder.run(context, RunOptions{});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_FALSE(report.is_null()) << "the page never reported";

  const auto& r = report["r"];
  EXPECT_EQ(r["keys"], "invoke,listen");
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["echo"], (nlohmann::json{{"x", {1, "two"}}}));
  EXPECT_EQ(r["noArgs"], nlohmann::json::object());
  EXPECT_EQ(r["failType"], "string");
  EXPECT_EQ(r["fail"], std::string("Body failed:\0 cause", 19));
  EXPECT_EQ(r["unknown"], "Command nope not found");
  EXPECT_EQ(r["bytes"], "bytes");
  EXPECT_EQ(r["unlistenType"], "function");
  // Delivered once: the second emission came after unlisten.
  EXPECT_EQ(report["got"], nlohmann::json::array({{{"n", 1}}}));
  EXPECT_EQ(report["early"], nlohmann::json::array({"queued before load"}));

  std::string long_text = std::string((1 << 20) - 1, 'a') + "\xF0\x9F\x98\x80";
  for (int i = 0; i < 1000; ++i) long_text += std::string("\xC3\xA9\0z", 4);
  EXPECT_EQ(kept, (nlohmann::json{{"files",
                                   {{{"content", long_text}, {"name", "doc.txt"}},
                                    {{"content", long_text + "b"}, {"name", "two"}}}}}));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A page whose "window-closing" listener sends one more command and settles
// when it is answered, with the lines the answer gives it (what the user is to
// be told); "never" makes it never settle.
constexpr char kClosingPage[] = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script>
const { invoke, listen } = window.halvix;
listen('window-closing', async ({ payload }) => {
  const answer = await invoke('last_save', payload);
  if (answer === 'never') await new Promise(() => {});
  await invoke('settled');
  return answer === 'stored' ? [] : [answer];
});
invoke('ready');
</script></body></html>)HTML";

// The window of the test below, shown or hidden.
GtkWindow* test_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title != nullptr && std::string(title) == "WebViewCloseTest") found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Keeps what it was asked to show, and returns at once.
class RecordingDialog final : public MessageDialog {
 public:
  explicit RecordingDialog(std::vector<std::string>& shown) : shown_(shown) {}
  void show_and_wait(const std::string& heading, const std::string& text) override {
    shown_.push_back(heading + ": " + text);
  }

 private:
  std::vector<std::string>& shown_;
};

// Closing the window as the window manager does (a delete event): it is
// hidden at once and destroyed only when the page's closing work has been
// answered, or once the bound has passed with nothing held that the close
// waits for; what the page could not do is shown before the window goes.
TEST(WebView, AClosedWindowWaitsForThePageWithinItsBound) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  testsupport::TempDir data("webview-close");
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  auto page = compress(kClosingPage);
  AssetRecord records[] = {{"/index.html", page.data(), page.size()}};
  const Context context = page_context(records, "WebViewCloseTest");

  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const std::string heading = "Halvix could not finish everything before closing: ";
  const std::string unanswered =
      heading +
      "The page did not finish its last work within 1 s of the window closing: a setting "
      "changed or a record sent just before may not have been stored.";
  struct Case {
    const char* name;
    const char* answer;     // the last save's answer to the page
    milliseconds hold{0};   // a send the close waits for, held this long from the close
    milliseconds bound{1500};
    std::vector<std::string> shown;
    milliseconds at_least;  // from the close to the end of the run
    milliseconds below;     // generous: a loaded machine under sanitizers
  };
  const Case cases[] = {
      {"the page settles", "stored", milliseconds(0), milliseconds(10000), {}, milliseconds(300),
       milliseconds(5000)},
      {"the page settles with what it could not do", "Settings not saved: the prompt.",
       milliseconds(0), milliseconds(10000), {heading + "Settings not saved: the prompt."},
       milliseconds(300), milliseconds(5000)},
      // The bound, the margin for the page's answer.
      {"the page never settles", "never", milliseconds(0), milliseconds(1500), {unanswered},
       milliseconds(3500), milliseconds(10000)},
      // Past the bound while held, then the hold's follow-on.
      {"a send is held past the bound", "never", milliseconds(5000), milliseconds(1500),
       {unanswered}, milliseconds(7000), milliseconds(15000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    std::vector<std::string> shown;
    nlohmann::json within;
    bool hidden_at_once = false;
    Clock::time_point closed_at{};
    Builder builder;
    builder.manage<MessageDialog>(std::make_unique<RecordingDialog>(shown));
    builder.invoke_handler([&](App& app, Invocation call) {
      calls.push_back(call.name);
      if (call.name == "ready") {
        call.respond(nlohmann::ordered_json());
        // As the window manager's close button does.
        g_idle_add(
            [](gpointer p) -> gboolean {
              *static_cast<Clock::time_point*>(p) = Clock::now();
              gtk_window_close(test_window());
              return G_SOURCE_REMOVE;
            },
            &closed_at);
      } else if (call.name == "last_save") {
        hidden_at_once = !gtk_widget_get_visible(GTK_WIDGET(test_window()));
        within = (*call.payload)["withinMs"];
        if (c.hold > milliseconds(0)) {
          std::thread([hold = app.state<CloseHolds>().hold(), until = closed_at + c.hold]() {
            std::this_thread::sleep_until(until);
          }).detach();
        }
        // Answered from a worker a moment later, as a slow save would be.
        std::thread([call = std::move(call), answer = std::string(c.answer)]() mutable {
          std::this_thread::sleep_for(milliseconds(300));
          call.respond(nlohmann::ordered_json(answer));
        }).detach();
      } else {
        call.respond(nlohmann::ordered_json());
      }
      return true;
    });
    guint watchdog = g_timeout_add_seconds(30, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    RunOptions options;
    options.page_closing_bound = c.bound;
    auto run = builder.run(context, options);
    const auto waited = Clock::now() - closed_at;
    g_source_remove(watchdog);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(hidden_at_once);
    EXPECT_EQ(within, c.bound.count()) << "the page is told its bound";
    std::vector<std::string> expected_calls{"ready", "last_save"};
    if (std::string(c.answer) != "never") expected_calls.push_back("settled");
    EXPECT_EQ(calls, expected_calls);
    EXPECT_EQ(shown, c.shown);
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
  }
}

}  // namespace
}  // namespace platform
