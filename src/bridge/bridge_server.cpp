#include "bridge/bridge_server.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "bridge/bridge_port.h"
#include "bridge/request_guard.h"

namespace bridge {
namespace {

constexpr int kFatalExitCode = 101;
constexpr size_t kMaxBodyBytes = 32u * 1024 * 1024;
// Matches every decoded path, line breaks included; routing uses the raw target.
constexpr char kAnyPath[] = R"([\s\S]*)";

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

void bridge_respond(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Access-Control-Allow-Origin", std::string(kPageOrigin));
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
  res.set_content(text, "text/plain; charset=UTF-8");
}

// Waits for a route task's answer; a task that ended without one closed the channel.
BridgeAnswer wait_for(std::future<BridgeAnswer> answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return platform::err("Channel error");
  }
}

}  // namespace

struct BridgeServer::Impl {
  Impl(platform::App& a, BridgeRoutes& r) : app(a), routes(r) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> serial(serial_mutex);
    try {
      route(req, res);
    } catch (const std::exception& e) {
      bridge_respond(res, 500, e.what());
    }
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    RequestHeaders seen{header(req, "Host"), header(req, "Origin"),
                        header(req, "Sec-Fetch-Site")};
    if (!admit(seen, port)) return bridge_respond(res, 403, "forbidden");
    if (req.method == "OPTIONS") return bridge_respond(res, 200, "");

    // The raw target up to "?", compared byte for byte: no decoding, so
    // "/halvix%2Fask" is not "/halvix/ask".
    const std::string_view target(req.target);
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/health") return bridge_respond(res, 200, "ok");
    if (path == "/halvix/ask") {
      auto sender = std::make_shared<std::promise<BridgeAnswer>>();
      auto answer = sender->get_future();
      routes.ask(std::move(sender));
      return reply(res, wait_for(std::move(answer)));
    }
    if (path == "/halvix/text-ask") {
      auto sender = std::make_shared<std::promise<BridgeAnswer>>();
      auto answer = sender->get_future();
      routes.text_ask(parse_text_ask_body(req.body), std::move(sender));
      return reply(res, wait_for(std::move(answer)));
    }
    if (path == "/halvix/start") {
      // Waits for the start body, which is quick, so a failed start is not
      // reported as a running recording.
      auto sender = std::make_shared<std::promise<BridgeAnswer>>();
      auto done = sender->get_future();
      routes.start(std::move(sender));
      BridgeAnswer started = wait_for(std::move(done));
      if (!started.ok()) return bridge_respond(res, 500, started.error());
      return bridge_respond(res, 200, "starting");
    }
    if (path == "/halvix/stop") {
      routes.stop();
      return bridge_respond(res, 200, "stopping");
    }
    if (path == "/halvix/clear") {
      platform::Result<void> cleared = routes.clear();
      if (cleared.ok()) {
        app.emit("transcript-cleared", nullptr);
        return bridge_respond(res, 200, "transcript cleared");
      }
      app.emit("transcript-clear-error", cleared.error());
      return bridge_respond(res, 500, cleared.error());
    }
    if (path == "/halvix/transcript") return reply(res, routes.transcript());
    bridge_respond(res, 404, "not found");
  }

  static void reply(httplib::Response& res, const BridgeAnswer& answer) {
    if (answer.ok()) return bridge_respond(res, 200, *answer);
    bridge_respond(res, 500, answer.error());
  }

  platform::App& app;
  BridgeRoutes& routes;
  httplib::Server server;
  uint16_t port = 0;  // set by bind(), read-only while serving
  std::mutex serial_mutex;  // one request at a time
};

BridgeServer::BridgeServer(platform::App& app, BridgeRoutes& routes)
    : impl_(std::make_unique<Impl>(app, routes)) {
  httplib::Server& s = impl_->server;
  // The default options set SO_REUSEPORT, which would let a second instance
  // bind the same port and steal half the requests.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  // Without it every keep-alive reply waits about 40 ms (Nagle, delayed ACK).
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(kMaxBodyBytes);
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  s.Get(kAnyPath, handler);
  s.Post(kAnyPath, handler);
  s.Put(kAnyPath, handler);
  s.Delete(kAnyPath, handler);
  s.Options(kAnyPath, handler);
  s.Patch(kAnyPath, handler);
  // The library's own refusals (413 for a body over the cap, 400 for a
  // malformed request) get the same headers as ours; our replies already have them.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header("Access-Control-Allow-Origin")) return;
    bridge_respond(res, res.status, res.status == 413 ? "request body too large" : "bad request");
  });
}

BridgeServer::~BridgeServer() { stop(); }

platform::Result<uint16_t> BridgeServer::bind(uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  errno = 0;
  int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                        : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    int cause = errno != 0 ? errno : EADDRNOTAVAIL;
    return platform::err("Bridge bind failed on " + address + ": " + std::strerror(cause));
  }
  impl_->port = static_cast<uint16_t>(bound);
  return impl_->port;
}

void BridgeServer::bridge_request_loop() { impl_->server.listen_after_bind(); }

void BridgeServer::stop() { impl_->server.stop(); }

bool BridgeServer::running() const { return impl_->server.is_running(); }

void start_bridge_server(platform::App& app, BridgeRoutes& routes) {
  // One bridge per process; a second call (a test running the setup hook
  // again) finds it serving.
  static std::mutex once_mutex;
  static bool started = false;  // guarded by once_mutex
  std::lock_guard<std::mutex> once(once_mutex);
  if (started) return;
  started = true;

  uint16_t port = parse_bridge_port(std::getenv("BRIDGE_PORT"));
  // Never destroyed: the detached bridge thread uses it until the process ends.
  static BridgeServer* server = new BridgeServer(app, routes);
  auto bound = server->bind(port);
  if (!bound.ok()) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    std::fflush(stderr);
    _exit(kFatalExitCode);
  }
  try {
    std::thread([] { server->bridge_request_loop(); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed to start the bridge thread: %s\n", e.what());
    std::fflush(stderr);
    _exit(kFatalExitCode);
  }
}

}  // namespace bridge
