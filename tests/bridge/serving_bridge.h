// Serves a BridgeServer on an ephemeral port on a thread of its own, as the
// setup hook does, so tests talk to it over real HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "bridge/bridge_server.h"
#include "platform/result.h"

namespace testing_http {

class ServingBridge {
 public:
  // Binds 127.0.0.1 on a free port and serves until stop(); the bind's error
  // text on failure.
  platform::Result<uint16_t> start(bridge::BridgeServer& server) {
    auto bound = server.bind(0);
    if (!bound.ok()) return std::move(bound).take_error();
    server_ = &server;
    thread_ = std::thread([&server] { server.bridge_request_loop(); });
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<uint16_t>(*bound);
  }

  void stop() {
    if (server_ == nullptr) return;
    server_->stop();
    thread_.join();
    server_ = nullptr;
  }

 private:
  bridge::BridgeServer* server_ = nullptr;
  std::thread thread_;
};

}  // namespace testing_http
