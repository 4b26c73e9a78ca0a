#include "crm/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "crm/oauth_url.h"
#include "crm/pkce.h"
#include "platform/socket_io.h"
#include "platform/status_phrases.h"

namespace crm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 * 1024;
// A refused caller may still be sending, and closing with unread bytes resets
// the connection, which can lose the refusal: its input is discarded this long.
constexpr milliseconds kDrain{250};
constexpr milliseconds kFlowAnswerDeadline{10000};

constexpr const char* kPageHasBody =
    "<html>Request refused: this address takes no request body.</html>";
constexpr const char* kPageHeadTooLarge =
    "<html>Request refused: its header fields are too large.</html>";
constexpr const char* kPageMalformed =
    "<html>Request refused: it is not a well-formed HTTP request.</html>";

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

std::string reply_bytes(int status, std::string_view body, bool with_body) {
  std::string out = "HTTP/1.1 " + platform::status_text(status) +
                    "\r\n"
                    "Content-Type: text/html; charset=UTF-8\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) +
                    "\r\n"
                    "Connection: close\r\n\r\n";
  if (with_body) out += body;
  return out;
}

const char* refusal_page(int status) {
  switch (status) {
    case 413: return kPageHasBody;
    case 431: return kPageHeadTooLarge;
    default: return kPageMalformed;
  }
}

struct Connection {
  enum class Phase { kIdle, kHead, kDraining };
  int fd = -1;
  HeadReader head;
  Phase phase = Phase::kIdle;
  Clock::time_point deadline;
};

// One listener's connections, served from one thread: nothing a caller does
// can make it wait, so the provider's redirect is served beside any crowd.
class Listener {
 public:
  Listener(CallbackServer& server, CallbackSender sender, ExpectedCallback expected)
      : server_(server), limits_(server.limits()), expected_(std::move(expected)) {
    sender_.emplace(std::move(sender));
  }
  ~Listener() {
    for (Connection& c : conns_) ::close(c.fd);
    server_.close_listener();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Until the hand-over, a failed wait or a stop.
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      Clock::time_point now = Clock::now();
      int timeout = -1;
      for (size_t i = conns_.size(); i-- > 0;) {
        if (conns_[i].deadline <= now) {
          close_at(i);
          continue;
        }
        // Rounded up, so an early wake-up does not spin.
        auto left = std::chrono::ceil<milliseconds>(conns_[i].deadline - now).count();
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      fds.assign({{server_.listen_fd(), POLLIN, 0}, {server_.wake_fd(), POLLIN, 0}});
      for (const Connection& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (fds[1].revents != 0) return fail("server was shut down");
      // Backwards, so closing one does not move those still to be seen.
      for (size_t i = conns_.size(); i-- > 0;) {
        if (fds[i + 2].revents != 0 && !on_readable(i)) return;
      }
      if (fds[0].revents != 0) accept_new();
    }
  }

 private:
  void fail(const std::string& why) {
    if (!sender_) return;
    sender_->send(CallbackResult(std::in_place_index<1>, "Server receive error: " + why));
    sender_.reset();
  }

  void accept_new() {
    for (;;) {
      int fd = ::accept4(server_.listen_fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest connection makes room, or the
        // waiting connection would wake every poll.
        if ((errno == EMFILE || errno == ENFILE) && !conns_.empty()) {
          close_at(0);
          continue;
        }
        return;  // EAGAIN: all taken
      }
      if (!conns_.empty() && conns_.size() >= limits_.max_connections) close_at(0);
      conns_.push_back(Connection{fd, HeadReader(limits_.max_head_bytes), Connection::Phase::kIdle,
                                  Clock::now() + limits_.idle});
    }
  }

  void close_at(size_t i) {
    ::close(conns_[i].fd);
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // False once the request was handed over: the listener is done.
  bool on_readable(size_t i) {
    Connection& c = conns_[i];
    char chunk[kReadChunk];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      close_at(i);
      return true;
    }
    if (c.phase == Connection::Phase::kDraining) return true;
    if (c.phase == Connection::Phase::kIdle) {
      c.phase = Connection::Phase::kHead;
      c.deadline = Clock::now() + limits_.head;
    }
    switch (c.head.put(std::string_view(chunk, static_cast<size_t>(n)))) {
      case HeadReader::Status::kMore: return true;
      case HeadReader::Status::kRefused: refuse(c); return true;
      case HeadReader::Status::kDone: return route(i);
    }
    return true;
  }

  // The rest of the request stays unread, so the connection cannot go on.
  void refuse(Connection& c) {
    int status = c.head.refusal();
    line("⛔ Callback server refused a request: " + platform::status_text(status));
    // The listener's own pages are a few hundred bytes, which a fresh
    // connection's send buffer always takes: it never waits for a caller.
    (void)platform::send_all(c.fd, reply_bytes(status, refusal_page(status), true), Clock::now());
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::kDraining;
    c.deadline = Clock::now() + kDrain;
  }

  void answer(size_t i, const RequestHead& head, int status, std::string_view page) {
    (void)platform::send_all(conns_[i].fd, reply_bytes(status, page, head.method != "HEAD"), Clock::now());
    close_at(i);
  }

  bool route(size_t i) {
    RequestHead head = conns_[i].head.take();
    const std::string& target = head.target;
    const std::string path = target.substr(0, target.find('?'));
    // Never the query: it may hold the authorization code.
    line("🔗 Callback server received: " + head.method + " " + path);
    if (path != expected_.path) {
      answer(i, head, 200, "");
      return true;
    }
    if (head.method == "OPTIONS" || head.method == "HEAD") {
      line("⏭️  Ignoring validation request (" + head.method + "), responding 200 OK");
      answer(i, head, 200, "OK");
      return true;
    }
    bool has_code = has_code_param(target);
    bool has_error = target.find("error=") != std::string::npos;
    line(std::string("🔍 Request analysis: method=") + head.method +
         ", has_code=" + (has_code ? "true" : "false") +
         ", has_error=" + (has_error ? "true" : "false"));
    if (!has_code && !has_error) {
      line("⏳ Intermediate GET request without code - responding 200 OK and continuing to wait...");
      answer(i, head, 200, "OK");
      return true;
    }
    // Any page the user has open can send the browser here; only the
    // provider knows the state.
    auto state = query_param(target, "state");
    if (!state || !same_state(*state, expected_.state)) {
      line("⚠️  Ignoring a callback whose state is not this sign-in's, responding 400");
      answer(i, head, 400, kPageForeignCallback);
      return true;
    }
    line("✅ Found authorization response (code or error)");
    int fd = conns_[i].fd;
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    // Nobody waiting: the request is dropped here, which answers it 500.
    sender_->send(PendingRequest(std::move(head), fd));
    sender_.reset();
    return false;
  }

  CallbackServer& server_;
  const CallbackLimits limits_;
  const ExpectedCallback expected_;
  std::optional<CallbackSender> sender_;  // empty once used
  std::vector<Connection> conns_;         // oldest first
};

}  // namespace

PendingRequest::~PendingRequest() { answer(500, ""); }

PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : head_(std::move(other.head_)), fd_(std::exchange(other.fd_, -1)) {}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    answer(500, "");
    head_ = std::move(other.head_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PendingRequest::respond(std::string_view body) { answer(200, body); }

void PendingRequest::answer(int status, std::string_view body) {
  if (fd_ < 0) return;
  (void)platform::send_all(fd_, reply_bytes(status, body, true), Clock::now() + kFlowAnswerDeadline);
  ::close(fd_);
  fd_ = -1;
}

platform::Result<std::shared_ptr<CallbackServer>> CallbackServer::bind(
    uint16_t port, const CallbackLimits& limits) {
  std::shared_ptr<CallbackServer> s(new CallbackServer());
  s->limits_ = limits;
  auto failed = [] { return platform::err(std::strerror(errno)); };
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return failed();
  // SO_REUSEADDR only: SO_REUSEPORT would let a second sign-in bind the port.
  int yes = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed();
  if (::listen(s->listen_fd_, SOMAXCONN) != 0) return failed();
  socklen_t len = sizeof addr;
  if (::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  s->port_ = ntohs(addr.sin_port);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return failed();
  return s;
}

CallbackServer::~CallbackServer() {
  close_listener();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CallbackServer::stop() {
  stopped_ = true;
  // The counter stays readable, so a stop before serving is not lost.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void CallbackServer::close_listener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void oauth_callback_server(std::shared_ptr<CallbackServer> server, CallbackSender sender,
                           ExpectedCallback expected) {
  Listener listener(*server, std::move(sender), std::move(expected));
  listener.run();
}

}  // namespace crm
