// The OAuth loopback listener: an HTTP server on 127.0.0.1 that answers the
// browser's stray requests itself and hands the first request carrying an
// authorization result to the sign-in flow, unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crm/one_shot.h"
#include "platform/result.h"

namespace httplib {
class Server;
}

namespace crm {

// The browser's redirect, still to be answered. Answer it once with respond();
// dropped unanswered, the browser gets 500 with an empty body.
class PendingRequest {
 public:
  PendingRequest(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers,
                 std::shared_ptr<std::promise<std::string>> reply)
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
        reply_(std::move(reply)) {}

  const std::string& method() const { return method_; }
  // The request target exactly as received (not decoded).
  const std::string& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // 200, text/html; charset=UTF-8, `body`. A browser that has gone is ignored.
  void respond(std::string body);

 private:
  std::string method_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<std::promise<std::string>> reply_;
};

// The pending request, or "Server receive error: " and the cause.
using CallbackResult = std::variant<PendingRequest, std::string>;
using CallbackSender = OneShot<CallbackResult>::Sender;

// A server bound to 127.0.0.1 (no SO_REUSEPORT, so a taken port fails).
// stop() may be called from any thread, also before serving starts.
class CallbackServer {
 public:
  // The error is the cause only ("Address already in use").
  static platform::Result<std::shared_ptr<CallbackServer>> bind(uint16_t port);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const { return port_; }
  // Ends serving; when serving has not begun yet, serving will not begin.
  // Call again until the listener thread has ended to close that window.
  void stop();
  bool stop_requested() const { return stopped_; }
  // Serves until stopped; returns at once when a stop came first. The
  // listener thread's call; false when serving failed.
  bool serve();

  httplib::Server& http() { return *server_; }

 private:
  CallbackServer();
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  // The bound socket until serving takes it over; a server stopped before it
  // served closes it itself, since the library only closes what it served.
  int socket_ = -1;
  std::atomic<bool> served_{false};
  std::atomic<bool> stopped_{false};
  std::mutex stop_mutex_;
  bool http_stopped_ = false;  // guarded by stop_mutex_: the library's stop() runs once
};

// The listener thread's body: serves until the first hand-over or until the
// server fails or is stopped; sends at most one CallbackResult. Only requests
// whose path is `path` (the redirect address's, not decoded) can be handed over.
void oauth_callback_server(std::shared_ptr<CallbackServer> server, CallbackSender sender,
                           std::string path);

}  // namespace crm
