// The Zapier notifier: one JSON post per event to the user's webhook URL.
// Thread-safe. Posts go out one at a time, in the order they were sent, on
// the App's Notifier (notifier.h); the outcome is only ever a diagnostic line.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {
class App;
class Clock;
}  // namespace platform

namespace webhook {

// One post ready to go: the event name (for the diagnostic line), the stored
// URL and the payload text.
struct Notification {
  std::string event;
  std::string url;
  std::string body;
};

// Reads the stored webhook URL now and builds the payload
// {app_version, data, event, timestamp} (compact, keys ascending) for `event`
// and `data` at the clock's current time. Sends nothing and returns at once:
// the post runs on the App's Notifier, behind earlier ones, with a 5-second
// limit. Nothing is queued when no URL is stored or it is blank. Never fails,
// never retries; never prints the URL.
void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data);
// As above, with the timestamp taken from `clock`.
void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data, const platform::Clock& clock);

// The notification for `event` and `data` at the clock's current time, or
// nullopt when no URL is stored or it is blank.
std::optional<Notification> zapier_notification(const platform::App& app,
                                                const std::string& event,
                                                const nlohmann::json& data,
                                                const platform::Clock& clock);

// Posts `notification` once with a 5-second limit, waits for the status of
// the receiver's answer (its body is not read) and writes the diagnostic
// line. Taken by value: the body moves into the request.
void post_notification(Notification notification);

// The payload text for `event` and `data` at the clock's current time.
std::string zapier_payload(const std::string& event, const nlohmann::json& data,
                           const platform::Clock& clock);

}  // namespace webhook
