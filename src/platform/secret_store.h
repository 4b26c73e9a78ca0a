// The desktop's Secret Service (libsecret), for small secrets of the program.
// Every call has a time limit: with a session bus but a locked or missing
// keyring a call can wait forever on an unlock prompt nobody answers.
// Thread-safe; each call runs on the calling thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform::secret_store {

// Whether a session bus can be reached without autolaunching one (an address
// in the environment, or $XDG_RUNTIME_DIR/bus). Without it nothing is tried.
bool session_bus_present();

// The secret stored under `name` for application `app_id`; nothing when none
// is stored. Fails when no service answers within `limit`.
Result<std::optional<std::string>> lookup(const std::string& app_id, const std::string& name,
                                          std::chrono::milliseconds limit);

// Stores `secret` (text) under `name` in the default collection.
Result<void> store(const std::string& app_id, const std::string& name, const std::string& label,
                   const std::string& secret, std::chrono::milliseconds limit);

}  // namespace platform::secret_store
