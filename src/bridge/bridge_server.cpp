#include "bridge/bridge_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "bridge/ask_lane.h"
#include "bridge/bridge_port.h"
#include "bridge/connection_slots.h"
#include "bridge/port_taken.h"
#include "bridge/request_guard.h"
#include "bridge/request_reader.h"
#include "platform/message_dialog.h"
#include "platform/page_bridge.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFatalExitCode = 101;

struct Reply {
  int status = 0;  // 0: close without a reply (the server is stopping)
  std::string text;
};

Reply reply_of(const BridgeAnswer& answer) {
  if (answer.ok()) return {200, *answer};
  return {500, answer.error()};
}

// A fixed send buffer per connection, where the kernel would grow it up to
// 4 MiB: a caller that pipelines requests and never reads then blocks our
// writes after a few hundred replies, and its thread sleeps. Grown, 144 such
// connections stayed busy for thousands of replies each and left the accept
// thread, and so Stop, little CPU (30 accepts a second on 2 busy cores; 370
// with this).
constexpr int kSendBuffer = 64 * 1024;
// How often the accept thread looks for room while every slot is held.
constexpr std::chrono::milliseconds kRoomCheck{10};

// After a body this large the heap is trimmed: what was parsed from it (a
// long message) is heap memory the allocator would otherwise keep.
constexpr size_t kTrimAfterBody = 1024 * 1024;

// True when the caller reset its connection. A caller that has gone must not
// have its ask run: each one spends the user's key. One that has only
// finished sending (shutdown(SHUT_WR), as `nc -N` and many clients do) still
// reads its reply, so end of input is not asked for; a normal close ends the
// input the same way and goes unseen.
bool caller_gone(int fd) {
  pollfd p{fd, 0, 0};  // POLLHUP, POLLERR and POLLNVAL are always reported
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// glibc raises its mmap threshold (up to 32 MiB) each time a mapped block is
// freed; from then on large blocks come from per-thread heaps, whose tops it
// keeps (malloc_trim does not trim them): 64 parallel 31 MiB text-asks left
// 4 GB resident. A fixed threshold keeps every block of 1 MiB and more a
// mapping of its own, unmapped when freed.
void map_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace

struct BridgeServer::Impl {
  Impl(platform::App& a, BridgeRoutes& r) : app(a), routes(r) { map_large_blocks(); }
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void serve(Connection& conn) {
    RequestReader reader(conn.fd(), wake_fd, ReaderLimits{}, body_budget, &conn.reading_waits());
    auto admit_caller = [this](const RequestHeaders& h) { return admit(h, port) ? 0 : 403; };
    for (;;) {
      ReadResult read = reader.next(admit_caller);
      if (!slots.enter(conn, Connection::Phase::kServing)) break;
      if (read.kind == ReadResult::Kind::kClosed) break;
      if (read.kind == ReadResult::Kind::kRefused) {
        // The rest of the request is unread: the connection cannot go on.
        if (slots.enter(conn, Connection::Phase::kWriting) &&
            write_reply(conn.fd(), wake_fd, read.status, refusal_text(read.status), false) &&
            slots.enter(conn, Connection::Phase::kReading)) {
          drain_before_close(conn.fd());
        }
        break;
      }
      const bool large = read.request.body.size() >= kTrimAfterBody;
      Reply reply = handle(conn, read.request);
      if (reply.status == 0) break;
      const bool keep = read.request.keep_alive && !stopping;
      if (large) {
        // Given back before the reply, so a caller that sees it sees the memory gone.
        read = ReadResult{};
        ::malloc_trim(0);
      }
      if (!slots.enter(conn, Connection::Phase::kWriting)) break;
      if (!write_reply(conn.fd(), wake_fd, reply.status, reply.text, keep) || !keep) break;
      if (!slots.enter(conn, Connection::Phase::kReading)) break;
    }
  }

  // Closing with unread bytes would reset the connection, and the caller,
  // still sending, could lose the refusal: end our side, then discard what
  // still comes for a moment.
  void drain_before_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(250);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || stopping) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  static std::string refusal_text(int status) {
    switch (status) {
      case 403: return "forbidden";
      case 413: return "request body too large";
      case 431: return "request header fields too large";
      case 503: return "too many request bodies at once; try again later";
      default: return "bad request";
    }
  }

  Reply handle(Connection& conn, BridgeRequest& req) {
    try {
      return route(conn, req);
    } catch (const std::exception& e) {
      return {500, e.what()};
    }
  }

  Reply route(Connection& conn, BridgeRequest& req) {
    if (req.method == "OPTIONS") return {200, ""};
    // The raw target up to "?", compared byte for byte: no decoding, so
    // "/halvix%2Fask" is not "/halvix/ask", and "/health#x" is not "/health".
    const std::string_view target(req.target);
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/health") return {200, "ok"};
    if (path == "/halvix/ask") {
      return ask(conn, [&](AnswerSender sender) { routes.ask(std::move(sender)); });
    }
    if (path == "/halvix/text-ask") {
      return ask(conn, [&](AnswerSender sender) {
        // Parsed only when its turn comes, so a waiting ask holds just its
        // body, which the budget counts; the raw body goes once parsed.
        TextAskInput input = parse_text_ask_body(req.body);
        std::string().swap(req.body);
        req.lease.release();
        routes.text_ask(std::move(input), std::move(sender));
      });
    }
    if (path == "/halvix/start") {
      // Waits for the start body, so a failed start is not reported as a
      // running recording; outside the quick routes' turn, since a start
      // can wait seconds on a sound server and Stop must not.
      auto sender = std::make_shared<std::promise<BridgeAnswer>>();
      auto done = sender->get_future();
      {
        std::lock_guard<std::mutex> serial(quick_mutex);
        routes.start(std::move(sender));
      }
      auto started = wait_answer(std::move(done));
      if (!started) return {};
      if (!started->ok()) return {500, started->error()};
      return {200, "starting"};
    }
    // The quick routes stay one at a time among themselves, as they always were.
    std::lock_guard<std::mutex> serial(quick_mutex);
    if (path == "/halvix/stop") {
      routes.stop();
      return {200, "stopping"};
    }
    if (path == "/halvix/clear") {
      platform::Result<void> cleared = routes.clear();
      if (cleared.ok()) {
        app.emit("transcript-cleared", nullptr);
        return {200, "transcript cleared"};
      }
      app.emit("transcript-clear-error", cleared.error());
      return {500, cleared.error()};
    }
    if (path == "/halvix/transcript") return reply_of(routes.transcript());
    return {404, "not found"};
  }

  template <class Start>
  Reply ask(Connection& conn, Start&& start) {
    switch (lane.enter(stopping, [&] { return conn.evicted() || caller_gone(conn.fd()); })) {
      case AskLane::Entry::kTurn: break;
      case AskLane::Entry::kFull: return {503, "too many asks waiting; try again later"};
      case AskLane::Entry::kGone:
      case AskLane::Entry::kStopped: return {};
    }
    struct Leave {
      AskLane& lane;
      ~Leave() { lane.leave(); }
    } leave{lane};
    auto sender = std::make_shared<std::promise<BridgeAnswer>>();
    auto answer = sender->get_future();
    start(std::move(sender));
    auto got = wait_answer(std::move(answer));
    if (!got) return {};
    return reply_of(*got);
  }

  // Waits for a route task's answer with no time limit; a task that ended
  // without one closed the channel. Nothing when the server stops first.
  std::optional<BridgeAnswer> wait_answer(std::future<BridgeAnswer> answer) {
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopping) return std::nullopt;
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return BridgeAnswer(platform::err("Channel error"));
    }
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, 1000);
      if (n < 0 && errno != EINTR) return;
      if (stopping || fds[1].revents != 0) return;
      slots.reap();
      if (n <= 0 || (fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        continue;
      }
      if (!slots.make_room()) {
        // Every connection waits on our side: the newcomer waits its turn in
        // the listen queue rather than be closed unanswered.
        pollfd wake{wake_fd, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(kRoomCheck.count()));
        continue;
      }
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
      slots.admit(fd, [this](Connection& conn) { serve(conn); });
    }
  }

  platform::App& app;
  BridgeRoutes& routes;

  // Set by bind(), constant while serving.
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd, readable once stop() ran
  uint16_t port = 0;

  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  AskLane lane{kMaxWaitingAsks};
  BodyBudget body_budget{kMaxBodyBytesHeld};
  std::mutex quick_mutex;  // the routes other than the asks, one at a time

  ConnectionSlots slots{SlotLimits{}};

  std::mutex loop_mutex;
  std::condition_variable loop_ended;
  bool in_loop = false;  // guarded by loop_mutex
};

BridgeServer::BridgeServer(platform::App& app, BridgeRoutes& routes)
    : impl_(std::make_unique<Impl>(app, routes)) {}

BridgeServer::~BridgeServer() {
  stop();
  std::unique_lock<std::mutex> lock(impl_->loop_mutex);
  impl_->loop_ended.wait(lock, [&] { return !impl_->in_loop; });
}

platform::Result<uint16_t> BridgeServer::bind(uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](int cause) {
    return platform::err("Bridge bind failed on " + address + ": " + std::strerror(cause));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance bind the same
  // port and steal half the requests.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int cause = errno;
    ::close(fd);
    return fail(cause);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int cause = errno;
    ::close(fd);
    return fail(cause);
  }
  impl_->listen_fd = fd;
  impl_->wake_fd = wake;
  impl_->port = ntohs(addr.sin_port);
  return impl_->port;
}

void BridgeServer::bridge_request_loop() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(s.loop_mutex);
    if (s.in_loop || s.stopping) return;
    s.in_loop = true;
  }
  s.running = true;
  s.accept_loop();
  s.running = false;
  // Every connection sees the wake descriptor, or the listener failed: end them too.
  s.stopping = true;
  uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof one);
  s.lane.wake_all();
  s.slots.wait_all();
  std::lock_guard<std::mutex> lock(s.loop_mutex);
  s.in_loop = false;
  s.loop_ended.notify_all();
}

void BridgeServer::stop() {
  Impl& s = *impl_;
  s.stopping = true;
  if (s.wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
  }
  s.lane.wake_all();
}

bool BridgeServer::running() const { return impl_->running; }

void start_bridge_server(platform::App& app, BridgeRoutes& routes) {
  // One bridge per process; a second call (a test running the setup hook
  // again) finds it serving.
  static std::mutex once_mutex;
  static std::optional<uint16_t> bound_port;  // guarded by once_mutex
  std::lock_guard<std::mutex> once(once_mutex);
  // The page sends its requests to the port actually bound (the system's
  // pick for 0), never to a fixed one another program may hold.
  auto tell_page = [&app] { app.manage(std::make_unique<platform::BridgeEndpoint>(*bound_port)); };
  if (bound_port) {
    tell_page();
    return;
  }

  uint16_t port = parse_bridge_port(std::getenv("BRIDGE_PORT"));
  // Never destroyed: the detached bridge thread uses it until the process ends.
  static BridgeServer* server = new BridgeServer(app, routes);
  auto bound = server->bind(port);
  if (!bound.ok()) {
    const PortTaken why = port_taken(port);
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    if (why.finishing) std::fprintf(stderr, "%s\n", why.help.c_str());
    std::fflush(stderr);
    // Started from a desktop, nobody reads stderr: say why nothing opens.
    if (auto* dialog = app.try_state<platform::MessageDialog>()) {
      dialog->show_and_wait(why.heading, bound.error() + "\n\n" + why.help);
    }
    _exit(kFatalExitCode);
  }
  bound_port = *bound;
  tell_page();
  try {
    std::thread([] { server->bridge_request_loop(); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed to start the bridge thread: %s\n", e.what());
    std::fflush(stderr);
    _exit(kFatalExitCode);
  }
}

}  // namespace bridge
