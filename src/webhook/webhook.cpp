#include "webhook/webhook.h"

#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/rfc3339.h"
#include "platform/unicode.h"

namespace webhook {
namespace {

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
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data) {
  send_zapier_webhook(app, event, data, platform::SystemClock::instance());
}

void send_zapier_webhook(const platform::App& app, const std::string& event,
                         const nlohmann::json& data, const platform::Clock& clock) {
  std::optional<std::string> url = config::load_zapier_webhook_url(app);
  if (!url || platform::unicode::is_blank(*url)) return;

  platform::http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = zapier_payload(event, data, clock);
  request.timeout = kTimeout;
  auto response = platform::http::send(request);
  if (!response.ok()) {
    std::fprintf(stderr, "⚠️ Zapier webhook failed for event %s: %s\n", event.c_str(),
                 response.error().c_str());
    std::fflush(stderr);
  } else if (response->success()) {
    std::printf("✅ Zapier webhook sent successfully: %s\n", event.c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "⚠️ Zapier webhook returned error status: %s for event: %s\n",
                 response->status_text().c_str(), event.c_str());
    std::fflush(stderr);
  }
}

}  // namespace webhook
