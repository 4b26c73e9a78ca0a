// The OAuth loopback listener: an HTTP server on 127.0.0.1 that answers the
// browser's stray requests itself and hands the first request carrying this
// sign-in's authorization result to the sign-in flow, unanswered.
//
// Any local program and any web page the user has open can reach it, so it
// serves its connections side by side from one thread with poll(): each head
// is capped and has a deadline, bodies are refused, and a callback whose state
// is not the sign-in's is answered 400 and does not end the sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crm/one_shot.h"
#include "crm/request_head.h"
#include "platform/result.h"

namespace crm {

// The 400 page of a callback whose state is not the sign-in's. It names
// nothing of the request: any page can send one.
inline constexpr const char* kPageForeignCallback =
    "<html>Authorization ignored: this response does not belong to the sign-in in progress, "
    "which is still waiting. You can close this window.</html>";

// The browser's redirect, still to be answered. Owns its connection. Answer
// it once with respond(); dropped unanswered, the browser gets 500 with an
// empty body.
class PendingRequest {
 public:
  PendingRequest(RequestHead head, int fd) : head_(std::move(head)), fd_(fd) {}
  ~PendingRequest();
  PendingRequest(PendingRequest&& other) noexcept;
  PendingRequest& operator=(PendingRequest&& other) noexcept;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  const std::string& method() const { return head_.method; }
  // The request target exactly as received (not decoded).
  const std::string& target() const { return head_.target; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return head_.headers; }
  // 200, text/html; charset=UTF-8, `body`, then closes. A browser that has
  // gone, or that does not read within 10 s, is ignored.
  void respond(std::string_view body);

 private:
  void answer(int status, std::string_view body);
  RequestHead head_;
  int fd_ = -1;  // open until answered
};

// The pending request, or "Server receive error: " and the cause.
using CallbackResult = std::variant<PendingRequest, std::string>;
using CallbackSender = OneShot<CallbackResult>::Sender;

struct CallbackLimits {
  size_t max_head_bytes = 64 * 1024;    // request line and header fields together
  std::chrono::milliseconds idle{5000};  // from the connection to its first byte
  std::chrono::milliseconds head{3000};  // from the first byte to the end of the head
  // Past it the oldest connection is closed for the newest, so a crowd of
  // silent connections cannot keep the provider's redirect out.
  size_t max_connections = 128;
};

// A listening socket on 127.0.0.1 (no SO_REUSEPORT, so a taken port fails).
// stop() may be called from any thread, any number of times, also before
// serving starts: serving then ends at once.
class CallbackServer {
 public:
  // The error is the cause only ("Address already in use").
  static platform::Result<std::shared_ptr<CallbackServer>> bind(uint16_t port,
                                                                const CallbackLimits& limits = {});
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const { return port_; }
  void stop();
  bool stop_requested() const { return stopped_; }

  // The listener thread's: the sockets to serve, and the release of the port.
  int listen_fd() const { return listen_fd_; }
  int wake_fd() const { return wake_fd_; }  // readable once stop() was called
  const CallbackLimits& limits() const { return limits_; }
  void close_listener();

 private:
  CallbackServer() = default;
  CallbackLimits limits_;
  int port_ = 0;
  int listen_fd_ = -1;  // closed by close_listener() or the destructor
  int wake_fd_ = -1;  // an eventfd, constant after bind
  std::atomic<bool> stopped_{false};
};

// What the sign-in waits for: the redirect address's path (not decoded) and
// the state it sent the provider.
struct ExpectedCallback {
  std::string path;
  std::string state;
};

// The listener thread's body: serves until the first hand-over or until the
// server fails or is stopped; sends at most one CallbackResult, then closes
// every connection and the listening socket. Only requests whose path is
// `expected.path` and whose state is `expected.state` are handed over.
void oauth_callback_server(std::shared_ptr<CallbackServer> server, CallbackSender sender,
                           ExpectedCallback expected);

}  // namespace crm
