// Bounded fuzz run of the bridge's request handling through a real socket:
// requests from a small corpus, mutated at random (bytes flipped, inserted,
// cut, repeated, spliced with other requests, HTTP tokens dropped in), sent
// by a few clients at once to a bridge with fake routes. After each
// exchange the bridge must have answered with a well-formed status line or
// closed, within a time limit; /health must keep answering. Any crash or
// sanitizer report ends the run.
//
//   bridge_fuzz --corpus DIR [--seconds N] [--seed N] [--clients N]
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_server.h"
#include "bridge/fake_routes.h"
#include "bridge/raw_http.h"
#include "platform/app.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

const std::vector<std::string> kTokens = {
    "\r\n", "\r\n\r\n", "\n", "\r", " ", ":", "\t", "\0", "?", "#", "%", "%00", "/",
    "Host: {host}\r\n", "Host: evil.example\r\n", "Origin: halvix://localhost\r\n", "Origin:\r\n",
    "Sec-Fetch-Site: cross-site\r\n", "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: gzip, chunked\r\n", "Content-Length: 0\r\n", "Content-Length: 5\r\n",
    "Content-Length: -1\r\n", "Content-Length: 18446744073709551616\r\n",
    "Content-Length: 33554433\r\n", "Expect: 100-continue\r\n", "Connection: close\r\n",
    "Connection: keep-alive\r\n", "0\r\n\r\n", "ffffffffffffffff\r\n", "2000001\r\n", ";x=y",
    "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "OPTIONS", "POST", "GET", "/halvix/ask",
    "/halvix/text-ask", "/halvix/stop", "/health", "{\"message\":", "[", "]", "{", "}", "\"",
    "\xff", "\xc3\xa9", "\xed\xa0\x80",
};

struct Stats {
  std::atomic<uint64_t> exchanges{0};
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> closed_silently{0};
  std::atomic<bool> failed{false};
  std::mutex print_mutex;
};

void fail(Stats& stats, const std::string& what, const std::string& input) {
  std::lock_guard<std::mutex> lock(stats.print_mutex);
  if (stats.failed.exchange(true)) return;
  std::fprintf(stderr, "bridge_fuzz: %s\ninput (%zu bytes):\n", what.c_str(), input.size());
  std::fwrite(input.data(), 1, std::min<size_t>(input.size(), 4096), stderr);
  std::fprintf(stderr, "\n");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class Mutator {
 public:
  Mutator(uint64_t seed, const std::vector<std::string>& corpus) : rng_(seed), corpus_(corpus) {}

  std::string next() {
    std::string s = corpus_[pick(corpus_.size())];
    const size_t rounds = pick(8);
    for (size_t i = 0; i < rounds; ++i) mutate(s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  static constexpr size_t kMaxInput = 256 * 1024;

  void mutate(std::string& s) {
    const size_t at = pick(s.size() + 1);
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(pick(256)));
        break;
      case 2: {  // cut a span
        if (at < s.size()) s.erase(at, pick(std::min<size_t>(s.size() - at, 64) + 1));
        break;
      }
      case 3: {  // repeat a span
        if (at < s.size()) {
          std::string span = s.substr(at, pick(32) + 1);
          const size_t times = pick(64) + 1;
          std::string run;
          for (size_t t = 0; t < times; ++t) run += span;
          s.insert(at, run);
        }
        break;
      }
      case 4:
      case 5:  // an HTTP token
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 6: {  // splice another request in
        const std::string& other = corpus_[pick(corpus_.size())];
        s = s.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // a long run of one character
        s.insert(at, pick(4096) + 1, "ax\r:0 "[pick(6)]);
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
};

// One exchange: the request (in pieces, sometimes), then the write side
// closed so an unfinished head ends at once; reads until the bridge closes.
void exchange(uint16_t port, const std::string& input, Mutator& m, Stats& stats) {
  int fd = testing_http::connect_loopback(port);
  if (fd < 0) return fail(stats, "connect failed", input);
  // Well above every deadline of the bridge: a reply or close must come by then.
  timeval limit{12, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < input.size()) {
    size_t piece = m.pick(4) == 0 ? m.pick(input.size() - sent) + 1 : input.size() - sent;
    if (!testing_http::send_all(fd, input.substr(sent, piece))) break;
    sent += piece;
  }
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fail(stats, "no reply and no close within 12 s (hang)", input);
    }
    break;
  }
  ::close(fd);
  ++stats.exchanges;
  if (raw.empty()) {
    ++stats.closed_silently;
    return;
  }
  ++stats.replies;
  // Every reply the bridge writes, 100 Continue included, starts this way.
  static const char* kAllowed[] = {"100", "200", "400", "403", "404", "413", "431", "500"};
  bool ok = raw.size() >= 13 && raw.compare(0, 9, "HTTP/1.1 ") == 0;
  if (ok) {
    ok = false;
    for (const char* code : kAllowed) ok = ok || raw.compare(9, 3, code) == 0;
  }
  if (!ok) fail(stats, "malformed reply: " + raw.substr(0, 64), input);
}

bool healthy(uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto r = testing_http::raw_request(
      port, "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return r.status == 200 && r.body == "ok";
}

std::vector<std::string> load_corpus(const std::filesystem::path& dir, uint16_t port) {
  std::vector<std::string> corpus;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = replace_all(text, "{host}", "127.0.0.1:" + std::to_string(port));
    corpus.push_back(replace_all(text, "{port}", std::to_string(port)));
  }
  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = std::random_device{}();
  int clients = 4;
  std::filesystem::path corpus_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--corpus") == 0) corpus_dir = argv[i + 1];
  }

  NullEvents events;
  platform::App app("com.halvix.fuzz", events);
  platform::TaskRunner tasks;
  bridge::FakeRoutes routes(tasks);
  auto server = std::make_unique<bridge::BridgeServer>(app, routes);
  auto port = server->bind(0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  std::thread loop([&] { server->bridge_request_loop(); });
  while (!server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::string> corpus = load_corpus(corpus_dir, *port);
  if (corpus.empty()) {
    std::fprintf(stderr, "bridge_fuzz: no corpus in '%s'\n", corpus_dir.c_str());
    return 1;
  }
  std::printf("bridge_fuzz: seed %llu, %zu corpus entries, %d clients, %.0f s\n",
              static_cast<unsigned long long>(seed), corpus.size(), clients, seconds);
  std::fflush(stdout);

  Stats stats;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      Mutator m(seed + static_cast<uint64_t>(c), corpus);
      for (uint64_t i = 0; Clock::now() < end && !stats.failed; ++i) {
        exchange(*port, m.next(), m, stats);
        if (i % 64 == 0 && !healthy(*port)) fail(stats, "/health stopped answering", "");
      }
    });
  }
  for (auto& w : workers) w.join();
  if (!stats.failed && !healthy(*port)) fail(stats, "/health stopped answering at the end", "");

  server->stop();
  loop.join();
  server.reset();
  tasks.wait_idle();
  std::printf("bridge_fuzz: %llu exchanges, %llu answered, %llu closed without a reply: %s\n",
              static_cast<unsigned long long>(stats.exchanges.load()),
              static_cast<unsigned long long>(stats.replies.load()),
              static_cast<unsigned long long>(stats.closed_silently.load()),
              stats.failed ? "FAILED" : "ok");
  return stats.failed ? 1 : 0;
}
