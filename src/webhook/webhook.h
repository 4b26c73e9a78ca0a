// The Zapier notifier: one JSON post per event to the user's webhook URL.
// Thread-safe; several notifications may be in flight, each with its own
// client. The outcome is only ever a diagnostic line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace platform {
class App;
class Clock;
}  // namespace platform

namespace webhook {

// Posts {app_version, data, event, timestamp} (compact, keys ascending) to
// the stored webhook URL with a 5-second limit and waits for the outcome.
// Sends nothing when no URL is stored or it is blank. Never fails, never
// retries; never prints the URL.
void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data);
// As above, with the timestamp taken from `clock`.
void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data, const platform::Clock& clock);

// The payload text for `event` and `data` at the clock's current time.
std::string zapier_payload(const std::string& event, const nlohmann::json& data,
                           const platform::Clock& clock);

}  // namespace webhook
