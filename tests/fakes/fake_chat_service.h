// A fake chat-completions service on 127.0.0.1: answers every POST to the
// completions path with the set status and body (after an optional delay)
// and records each request.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace fakes {

class FakeChatService {
 public:
  struct Seen {
    std::string body;
    std::string authorization;
    std::string content_type;
  };

  FakeChatService() {
    server_.server().Post("/openai/v1/chat/completions",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            int status;
                            std::string body;
                            std::chrono::milliseconds delay;
                            {
                              std::lock_guard<std::mutex> lock(mutex_);
                              seen_.push_back({req.body, req.get_header_value("Authorization"),
                                               req.get_header_value("Content-Type")});
                              status = status_;
                              body = body_;
                              delay = delay_;
                            }
                            std::this_thread::sleep_for(delay);
                            res.status = status;
                            res.set_content(body, "application/json");
                            std::lock_guard<std::mutex> lock(mutex_);
                            answered_ = std::chrono::steady_clock::now();
                          });
    server_.start();
  }

  // The base address to hand to the client.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // A reply with one choice whose content is `answer`.
  void answer(const std::string& answer) {
    reply(200, nlohmann::json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump());
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = d;
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // When the last answer was handed to the server to send.
  std::chrono::steady_clock::time_point answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  // The last request's body as JSON (null when none came).
  nlohmann::json last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.empty() ? nlohmann::json() : nlohmann::json::parse(seen_.back().body);
  }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  int status_ = 200;                  // guarded by mutex_
  std::string body_;                  // guarded by mutex_
  std::chrono::milliseconds delay_{0};  // guarded by mutex_
  std::vector<Seen> seen_;            // guarded by mutex_
  std::chrono::steady_clock::time_point answered_;  // guarded by mutex_
};

}  // namespace fakes
