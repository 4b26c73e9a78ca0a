/*
 * Serves a fixed /health answer on loopback: the constructor binds, starts the accept loop on its
 * own thread and returns once it runs, and each connection becomes a task on a new thread.
 */
#include "bare_health_server.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/request_guard.h"

namespace {

// cpp-httplib's default queue is a pool of a few threads; the bridge gives
// every connection a thread of its own, and so does this.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A finished thread's handle stays here until shutdown, so the vector grows by one per
    // connection.
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapped out under the lock, so the joins below run without holding it.
      all.swap(threads_);
    }
    for (std::thread& t : all) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace

BareHealthServer::BareHealthServer() {
  server_.new_task_queue = [] { return new ThreadPerConnection; };
  server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  server_.set_tcp_nodelay(true);
  server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", std::string(bridge::kPageOrigin));
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_content("ok", "text/plain; charset=UTF-8");
  });
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "the bare anchor server could not bind\n");
    std::exit(1);
  }
  port_ = static_cast<uint16_t>(port);
  // The wait below means the destructor's stop() finds a running loop to end.
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BareHealthServer::~BareHealthServer() {
  // Must precede the join: listen_after_bind returns after the stop, once the task queue has shut
  // down.
  server_.stop();
  listener_.join();
}
