// A webhook receiver on 127.0.0.1 that answers 200 and keeps every post's
// JSON body in arrival order. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace fakes {

class WebhookReceiver {
 public:
  WebhookReceiver() {
    server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back(nlohmann::json::parse(req.body));
      res.status = 200;
    });
    server_.start();
  }
  std::string url() const { return server_.url("/hook"); }
  std::vector<nlohmann::json> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> posts_;
};

}  // namespace fakes
