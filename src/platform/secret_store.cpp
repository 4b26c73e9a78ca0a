/*
 * Reads and writes passwords through libsecret's blocking calls, each bounded by a time limit.
 * Both operations first check that a session bus seems to be there, then run the call while a
 * helper thread waits to cancel it. An item is identified by the application and name attributes,
 * so both calls must pass the same pair to reach the same secret.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace platform::secret_store {
namespace {

// Static because callers receive a pointer to it; the null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.halvix.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels `cancellable` unless disarmed within `limit`.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  // Wakes the thread and waits for it, so destruction returns promptly when the call finished
  // early, and the cancellable is no longer used afterwards.
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  // Declared last so that the mutex, the condition variable and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

// Takes ownership of `error` and frees it; the caller's pointer must not be used afterwards.
std::string take_message(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

}  // namespace

// Only looks for signs of a bus, an address in the environment or a socket path in the runtime
// folder, and connects to nothing. A file system error counts as absent.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

Result<std::optional<std::string>> lookup(const std::string& app_id, const std::string& name,
                                          std::chrono::milliseconds limit) {
  if (!session_bus_present()) return err("no session bus");
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  gchar* value = nullptr;
  {
    // The inner scope ends the deadline before the cancellable is released. A call that runs past
    // the limit is cancelled and comes back with an error.
    Deadline deadline(cancellable, limit);
    value = secret_password_lookup_sync(schema(), cancellable, &error, "application", app_id.c_str(),
                                        "name", name.c_str(), nullptr);
  }
  g_object_unref(cancellable);
  if (error != nullptr) return err(take_message(error, "Secret Service lookup failed"));
  // No error and no value means nothing is stored under this name, which is a success with an
  // empty optional.
  if (value == nullptr) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

Result<void> store(const std::string& app_id, const std::string& name, const std::string& label,
                   const std::string& secret, std::chrono::milliseconds limit) {
  if (!session_bus_present()) return err("no session bus");
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  gboolean stored = FALSE;
  {
    Deadline deadline(cancellable, limit);
    // The attribute list is variadic and must end with nullptr. The label is only what a keyring
    // shows; lookup() does not use it.
    stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret.c_str(), cancellable, &error, "application",
                                        app_id.c_str(), "name", name.c_str(), nullptr);
  }
  g_object_unref(cancellable);
  if (!stored) return err(take_message(error, "Secret Service store failed"));
  return ok();
}

}  // namespace platform::secret_store
