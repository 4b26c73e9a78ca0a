// The local bridge: an HTTP/1.1 server on 127.0.0.1 through which the page
// and other local programs start and stop recording, ask, and read or clear
// the transcript. Requests are served strictly one at a time: while an ask
// waits for its task, every other request waits behind it.
//
//   bridge::BridgeServer server(app, routes);
//   auto port = server.bind(0);          // error: "Bridge bind failed on ..."
//   std::thread([&] { server.bridge_request_loop(); }).detach();
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/bridge_routes.h"
#include "platform/app.h"
#include "platform/result.h"

namespace bridge {

class BridgeServer {
 public:
  // `app` (for events) and `routes` are borrowed and must outlive the server.
  BridgeServer(platform::App& app, BridgeRoutes& routes);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:`port` without SO_REUSEPORT, so a taken port fails.
  // Returns the bound port (the system's pick for 0), or
  // "Bridge bind failed on 127.0.0.1:<port>: <cause>".
  platform::Result<uint16_t> bind(uint16_t port);
  // Serves until stop() or a listener error. Call once, after bind().
  void bridge_request_loop();
  // Ends bridge_request_loop() (tests; the program's bridge lives until exit).
  void stop();
  // True once bridge_request_loop() accepts connections.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads BRIDGE_PORT, binds and serves on a detached thread of its own for the
// life of the process. A bind failure (or a thread that cannot start) prints
// its message to standard error and ends the process with exit code 101.
// Calls after the first do nothing.
void start_bridge_server(platform::App& app, BridgeRoutes& routes);

}  // namespace bridge
