// The local bridge: an HTTP/1.1 server on 127.0.0.1 through which the page
// and other local programs start and stop recording, ask, and read or clear
// the transcript. Each connection is served on a thread of its own, so while
// an ask waits for the chat service every other route keeps answering; asks
// (ask and text-ask) run one at a time among themselves, in arrival order,
// at most kMaxWaitingAsks wait, and an ask whose caller reset its connection
// is dropped before it runs. A caller that closed its connection normally is
// not seen: its end of input looks like that of a caller that only finished
// sending (shutdown(SHUT_WR)) and still reads the answer, so its ask runs.
// Callers are checked on the request head before any body is read; heads,
// bodies and slow senders are bounded (see request_reader.h).
//
//   bridge::BridgeServer server(app, routes);
//   auto port = server.bind(0);          // error: "Bridge bind failed on ..."
//   std::thread loop([&] { server.bridge_request_loop(); });
//   ...
//   server.stop(); loop.join();
//
// Thread-safe: stop() and running() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/bridge_routes.h"
#include "platform/app.h"
#include "platform/result.h"

namespace bridge {

// Asks waiting behind the one that runs; an ask past them is answered 503.
constexpr size_t kMaxWaitingAsks = 16;
// Request bodies held at once across every connection; a body that would go
// past it is answered 503 before it is read. Bodies up to 64 KiB are not
// counted, so a quick route with a small body always gets through.
constexpr size_t kMaxBodyBytesHeld = 64u * 1024 * 1024;

class BridgeServer {
 public:
  // `app` (for events) and `routes` are borrowed and must outlive the server.
  // The first server fixes the process's malloc mmap threshold at 1 MiB, so
  // large bodies and what is parsed from them go back to the system when freed.
  BridgeServer(platform::App& app, BridgeRoutes& routes);
  // Stops serving and waits for bridge_request_loop() to return.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:`port` without SO_REUSEPORT, so a taken port fails.
  // Returns the bound port (the system's pick for 0), or
  // "Bridge bind failed on 127.0.0.1:<port>: <cause>".
  platform::Result<uint16_t> bind(uint16_t port);
  // Serves until stop() or a listener error; returns once every connection
  // it accepted has been closed and its thread is done with the server.
  // Call once, after bind().
  void bridge_request_loop();
  // Ends bridge_request_loop(): open connections are closed, a request
  // waiting for its ask is dropped unanswered (the task itself runs on).
  void stop();
  // True once bridge_request_loop() accepts connections.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads BRIDGE_PORT, binds and serves on a detached thread of its own for the
// life of the process, and registers the bound port in `app` as
// platform::BridgeEndpoint, where the shell finds it for the page. A bind
// failure (or a thread that cannot start) prints its message to standard
// error and ends the process with exit code 101. Calls after the first only
// register the port.
void start_bridge_server(platform::App& app, BridgeRoutes& routes);

}  // namespace bridge
