#include "platform/single_instance.h"

#include <gio/gio.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/md5.h"

namespace platform {
namespace {

constexpr char kInterface[] = "com.halvix.desktop.Instance";
constexpr char kFinishingError[] = "com.halvix.desktop.Instance.Finishing";
constexpr char kIntrospection[] =
    "<node><interface name='com.halvix.desktop.Instance'><method name='Present'/></interface></node>";
// RequestName's flag and answers (the bus's own numbers).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// The owner answers from its main loop, which start-up can hold for a moment
// (the window's creation, the first page load).
constexpr int kPresentTimeoutMs = 10000;
constexpr auto kFinishingPoll = std::chrono::milliseconds(100);

std::string object_path(const std::string& bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += g_ascii_isalnum(c) ? c : (c == '.' ? '/' : '_');
  return path;
}

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  void clear() { g_clear_error(&error); }
};

enum class Asked { kPresented, kFinishing, kOwnerGone, kUnanswered };

}  // namespace

// The calls of later starts are answered on a thread of their own, so that
// they are answered while the main thread is busy or no longer runs its loop
// (once the window has closed, it waits for what is still handed on).
struct SingleInstance::Impl {
  std::function<void()> present;  // run on the main loop
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  GMainContext* context = nullptr;  // the answering thread's
  GMainLoop* loop = nullptr;
  std::thread answering;
  std::atomic<bool> finishing{false};

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->finishing) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, kFinishingError, "its window has closed and it is still finishing");
      return;
    }
    // The default context is the main loop's (GTK's).
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* impl = static_cast<Impl*>(p);
          if (impl->present && !impl->finishing) impl->present();
          return G_SOURCE_REMOVE;
        },
        self);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  bool export_object(const std::string& bus_name) {
    GErrorOwner e;
    node = g_dbus_node_info_new_for_xml(kIntrospection, &e.error);
    if (node == nullptr) return false;
    static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, nullptr, nullptr, {}};
    // Calls are dispatched to the thread-default context of the registering thread.
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    object_id = g_dbus_connection_register_object(bus, object_path(bus_name).c_str(),
                                                  node->interfaces[0], &vtable, this, nullptr,
                                                  &e.error);
    g_main_context_pop_thread_default(context);
    if (object_id == 0) return false;
    loop = g_main_loop_new(context, FALSE);
    answering = std::thread([loop = loop] { g_main_loop_run(loop); });
    return true;
  }

  // True when this connection owns the name now; nullopt when the bus fails.
  std::optional<bool> request_name(const std::string& bus_name) {
    GErrorOwner e;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e.error);
    if (reply == nullptr) return std::nullopt;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == kPrimaryOwner || answer == kAlreadyOwner;
  }

  Asked ask_owner(const std::string& bus_name) {
    GErrorOwner e;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), object_path(bus_name).c_str(), kInterface, "Present", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kPresentTimeoutMs, nullptr, &e.error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return Asked::kPresented;
    }
    gchar* remote = g_dbus_error_get_remote_error(e.error);
    const bool finishing = remote != nullptr && std::string_view(remote) == kFinishingError;
    g_free(remote);
    if (finishing) return Asked::kFinishing;
    // Only silence means an owner that runs and does not answer. Any other
    // failure (no owner any more, the owner ending mid-call: "no reply",
    // "disconnected") is settled by asking for the name again.
    if (g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Asked::kUnanswered;
    return Asked::kOwnerGone;
  }

  ~Impl() {
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (answering.joinable()) {
      g_main_loop_quit(loop);
      answering.join();
    }
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }
};

SingleInstance::SingleInstance(std::function<void()> present) : impl_(std::make_unique<Impl>()) {
  impl_->present = std::move(present);
}

SingleInstance::~SingleInstance() = default;

InstanceClaim SingleInstance::claim(const std::string& bus_name,
                                    std::chrono::milliseconds finishing_bound,
                                    const std::function<void()>& waiting) {
  GErrorOwner e;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  // Before the name: a later start may ask the moment the name is ours.
  if (impl_->bus == nullptr || !impl_->export_object(bus_name)) return InstanceClaim::kUnshared;
  const auto deadline = std::chrono::steady_clock::now() + finishing_bound;
  bool told = false;
  for (;;) {
    const std::optional<bool> owned = impl_->request_name(bus_name);
    if (!owned) return InstanceClaim::kUnshared;
    if (*owned) return InstanceClaim::kOwned;
    switch (impl_->ask_owner(bus_name)) {
      case Asked::kPresented:
        return InstanceClaim::kPresented;
      case Asked::kUnanswered:
        return InstanceClaim::kUnanswered;
      case Asked::kOwnerGone:
        if (std::chrono::steady_clock::now() >= deadline) return InstanceClaim::kUnshared;
        std::this_thread::sleep_for(kFinishingPoll);
        break;
      case Asked::kFinishing:
        if (!told && waiting) waiting();
        told = true;
        if (std::chrono::steady_clock::now() >= deadline) return InstanceClaim::kUnshared;
        std::this_thread::sleep_for(kFinishingPoll);
        break;
    }
  }
}

void SingleInstance::set_finishing() { impl_->finishing = true; }

std::string instance_bus_name(const std::string& identifier, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir.lexically_normal();
  return identifier + ".i" + md5_hex(folder.string()).substr(0, 16);
}

}  // namespace platform
