// The anchor beside the bridge's figures: a bare cpp-httplib server that
// answers /health as the bridge does (body "ok", the same content type and
// CORS headers), one thread per connection, keep-alive with no limit on
// requests per connection, TCP_NODELAY. What the bridge adds to a request
// is its figure over this one's, measured by the same client.
//
// Not copyable; serves from construction to destruction on its own thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <thread>

class BareHealthServer {
 public:
  // Binds 127.0.0.1 on a free port and serves; exits the process when it cannot.
  BareHealthServer();
  // Stops serving and joins every connection's thread.
  ~BareHealthServer();
  BareHealthServer(const BareHealthServer&) = delete;
  BareHealthServer& operator=(const BareHealthServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  uint16_t port_ = 0;
  std::thread listener_;
};
