#include "crm/callback_listener.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace crm {
namespace {

constexpr const char* kHtml = "text/html; charset=UTF-8";

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The query: after the first "?", up to a further "?" or the end.
bool has_code_param(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return false;
  std::string query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    if (query.compare(start, 5, "code=") == 0 && end - start >= 5) return true;
    start = end + 1;
  }
  return false;
}

void reply(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body, kHtml);
}

// Shared by the handler calls of one listener. The handlers live inside the
// server, so the server is only borrowed here: owning it would make a cycle
// that keeps every listener's server alive after its sign-in.
struct ListenerState {
  CallbackServer* server = nullptr;
  std::string path;  // the redirect address's; requests for other paths are strays
  std::mutex mutex;  // requests are handled one at a time
  std::optional<CallbackSender> sender;  // guarded by mutex; empty once used
};

void handle(ListenerState& st, const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> lock(st.mutex);
  if (!st.sender) {
    res.status = 500;  // the listener has ended
    return;
  }
  const std::string& target = req.target;
  // Never the query: it may hold the authorization code.
  line("🔗 Callback server received: " + req.method + " " + target.substr(0, target.find('?')));
  if (target.substr(0, target.find('?')) != st.path) {
    reply(res, "");
    return;
  }
  if (req.method == "OPTIONS" || req.method == "HEAD") {
    line("⏭️  Ignoring validation request (" + req.method + "), responding 200 OK");
    reply(res, "OK");
    return;
  }
  bool has_code = has_code_param(target);
  bool has_error = target.find("error=") != std::string::npos;
  line(std::string("🔍 Request analysis: method=") + req.method +
       ", has_code=" + (has_code ? "true" : "false") +
       ", has_error=" + (has_error ? "true" : "false"));
  if (!has_code && !has_error) {
    line("⏳ Intermediate GET request without code - responding 200 OK and continuing to wait...");
    reply(res, "OK");
    return;
  }
  line("✅ Found authorization response (code or error)");
  std::vector<std::pair<std::string, std::string>> headers(req.headers.begin(), req.headers.end());
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  CallbackSender sender = std::move(*st.sender);
  st.sender.reset();
  bool delivered =
      sender.send(PendingRequest(req.method, target, std::move(headers), std::move(promise)));
  lock.unlock();
  if (delivered) {
    try {
      reply(res, answer.get());
    } catch (const std::future_error&) {
      res.status = 500;  // dropped unanswered
    }
  } else {
    res.status = 500;  // nobody waits any more
  }
  st.server->stop();
}

}  // namespace

void PendingRequest::respond(std::string body) {
  if (!reply_) return;
  reply_->set_value(std::move(body));
  reply_.reset();
}

CallbackServer::CallbackServer() : server_(std::make_unique<httplib::Server>()) {}

CallbackServer::~CallbackServer() {
  if (!served_ && socket_ >= 0) ::close(socket_);
}

bool CallbackServer::serve() {
  if (stopped_) return true;
  served_ = true;
  return server_->listen_after_bind();
}

platform::Result<std::shared_ptr<CallbackServer>> CallbackServer::bind(uint16_t port) {
  std::shared_ptr<CallbackServer> s(new CallbackServer());
  httplib::Server& http = *s->server_;
  // The library's default options add SO_REUSEPORT, which would let a second
  // sign-in bind the same port; keep only SO_REUSEADDR.
  auto seen = std::make_shared<int>(-1);
  http.set_socket_options([seen](socket_t sock) {
    *seen = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  http.set_tcp_nodelay(true);
  // One request per connection, so the listener's end is not held up by an
  // idle keep-alive connection of the browser.
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(1);
  errno = 0;
  if (port == 0) {
    int bound = http.bind_to_any_port("127.0.0.1");
    if (bound < 0) return platform::err(std::strerror(errno != 0 ? errno : EADDRINUSE));
    s->port_ = bound;
  } else {
    if (!http.bind_to_port("127.0.0.1", port)) {
      return platform::err(std::strerror(errno != 0 ? errno : EADDRINUSE));
    }
    s->port_ = port;
  }
  s->socket_ = *seen;
  return s;
}

void CallbackServer::stop() {
  stopped_ = true;
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!http_stopped_ && server_->is_running()) {
    server_->stop();
    http_stopped_ = true;
  }
}

void oauth_callback_server(std::shared_ptr<CallbackServer> server, CallbackSender sender,
                           std::string path) {
  auto st = std::make_shared<ListenerState>();
  st->server = server.get();
  st->path = std::move(path);
  st->sender.emplace(std::move(sender));
  httplib::Server& http = server->http();
  auto handler = [st](const httplib::Request& req, httplib::Response& res) {
    handle(*st, req, res);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);
  errno = 0;
  bool clean = server->serve();
  int cause = errno;
  std::lock_guard<std::mutex> lock(st->mutex);
  if (st->sender) {
    std::string why = server->stop_requested() ? "server was shut down"
                      : (!clean && cause != 0) ? std::strerror(cause)
                                               : "server stopped";
    st->sender->send(CallbackResult(std::in_place_index<1>, "Server receive error: " + why));
    st->sender.reset();
  }
}

}  // namespace crm
