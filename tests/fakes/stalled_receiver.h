// A receiver on 127.0.0.1 that reads each POST whole, records its body and
// then holds the connection without answering, as a catch hook that accepts
// and hangs. Held requests are answered 200 on release() or destruction, so
// a client still waiting is freed at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.h"

namespace fakes {

class StalledReceiver {
 public:
  StalledReceiver() {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      res.status = 200;
    });
    server_.start();
  }
  ~StalledReceiver() {
    release();
    server_.stop();
  }
  StalledReceiver(const StalledReceiver&) = delete;
  StalledReceiver& operator=(const StalledReceiver&) = delete;

  std::string url(const std::string& path) const { return server_.url(path); }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The bodies received so far, once there are `n` or `limit` has passed.
  std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
    return bodies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;  // guarded by mutex_
  bool released_ = false;            // guarded by mutex_
  LoopbackServer server_;            // last: stopped before the members above go
};

}  // namespace fakes
