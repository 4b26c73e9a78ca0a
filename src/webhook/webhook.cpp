/*
 * Turns an event into a queued webhook post and, later, into one diagnostic line. The sending half
 * runs on the caller's thread: it reads the stored URL, stamps and serialises the payload, and
 * hands both to the App's Notifier. The posting half needs neither the App nor the settings,
 * because the notification already carries all it uses.
 */
#include "webhook/webhook.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "config/config.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/rfc3339.h"
#include "platform/unicode.h"
#include "webhook/notifier.h"

namespace webhook {
namespace {

// Posts go out one after another, so this also bounds how long one silent receiver delays the next
// in the queue.
constexpr std::chrono::seconds kTimeout{5};

}  // namespace

std::string zapier_payload(const std::string& event, const nlohmann::json& data,
                           const platform::Clock& clock) {
  nlohmann::json payload = {
      {"app_version", HALVIX_APP_VERSION},
      {"data", data},
      {"event", event},
      {"timestamp", platform::rfc3339_utc(clock.now())},
  };
  // With the replace handler, invalid UTF-8 in the data becomes U+FFFD; the library's default
  // handler would throw here. The indent of -1 keeps the text on one line.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Notification> zapier_notification(const platform::App& app,
                                                const std::string& event,
                                                const nlohmann::json& data,
                                                const platform::Clock& clock) {
  std::optional<std::string> url = config::load_zapier_webhook_url(app);
  // Checked before the payload is built, so without a webhook nothing is serialised.
  if (!url || platform::unicode::is_blank(*url)) return std::nullopt;
  return Notification{event, *url, zapier_payload(event, data, clock)};
}

void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data) {
  send_zapier_webhook(app, event, data, platform::SystemClock::instance());
}

void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data, const platform::Clock& clock) {
  if (auto notification = zapier_notification(app, event, data, clock)) {
    app.state<Notifier>().enqueue(std::move(*notification));
  }
}

void post_notification(Notification notification) {
  platform::http::Request request;
  request.method = "POST";
  // Only the URL and the body are moved out; the event name stays intact for the diagnostic lines
  // below.
  request.url = std::move(notification.url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(notification.body);
  request.timeout = kTimeout;
  // The status tells the outcome; a receiver's page, however long, is not read.
  request.status_only = true;
  auto response = platform::http::send(request);
  const char* event = notification.event.c_str();
  if (!response.ok()) {
    std::fprintf(stderr, "⚠️ Zapier webhook failed for event %s: %s\n", event,
                 response.error().c_str());
    std::fflush(stderr);
  } else if (response->success()) {
    std::printf("✅ Zapier webhook sent successfully: %s\n", event);
    // Redirected standard output is usually block-buffered, so without the flush the line could
    // appear much later.
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "⚠️ Zapier webhook returned error status: %s for event: %s\n",
                 response->status_text().c_str(), event);
    std::fflush(stderr);
  }
}

}  // namespace webhook
