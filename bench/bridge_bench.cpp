// Bridge throughput and latency on loopback, and what the bridge adds to an
// ask. Prints its figures; --smoke runs a few requests of each kind only.
//
// Load: keep-alive clients on the same machine send /health and
// /halvix/transcript (a 93,500-word transcript) as fast as the bridge
// answers; each connection has a thread of its own, while the quick routes
// other than /health take turns. /health is measured beside the anchor, a
// bare cpp-httplib server giving the same answer (bare_health_server.h),
// by the same client, in interleaved rounds, and printed as ratios. Ask:
// the same prompt sent straight to a fake chat service that answers at
// once, through ask_question, and through the bridge's ask route (route
// task, events, no webhook). Pending ask: /health latency, beside the
// anchor's, while an ask waits for a chat service that accepts the request
// and does not answer until the figures are taken.
// Bodies: 64 callers at once each send a 31.9 MiB text-ask body (a message
// of that size), retrying when refused, to a bridge whose text-ask answers
// at once; resident memory before, at the peak and after.
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/assistant.h"
#include "bare_health_server.h"
#include "audio/audio_recorder.h"
#include "bridge/bridge_server.h"
#include "bridge/raw_http.h"
#include "bridge/route_tasks.h"
#include "config/config.h"
#include "platform/app.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Load {
  double per_second;
  double p50_us;
  double p99_us;
};

// `clients` threads, each with one keep-alive connection, `per_client` requests.
Load load(uint16_t port, const std::string& path, int clients, int per_client) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < per_client; ++i) {
        Clock::time_point t0 = Clock::now();
        auto res = client.Get(path.c_str());
        if (!res || res->status != 200) {
          std::fprintf(stderr, "request failed on %s\n", path.c_str());
          std::exit(1);
        }
        latencies[static_cast<size_t>(c)].push_back(micros(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(all.size()) / seconds, percentile(all, 0.5), percentile(all, 0.99)};
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// `rounds` of the same load on the bridge and on the anchor, taking turns
// (which goes first alternates), so a change in the machine's load meets both.
void compare_health(uint16_t bridge_port, uint16_t anchor_port, int clients, int per_client,
                    int rounds, const char* label) {
  std::vector<double> rate[2], p50[2], p99[2];
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (r + turn) % 2;  // 0: bridge, 1: anchor
      Load l = load(which == 0 ? bridge_port : anchor_port, "/health", clients, per_client);
      rate[which].push_back(l.per_second);
      p50[which].push_back(l.p50_us);
      p99[which].push_back(l.p99_us);
    }
  }
  const double b_rate = median(rate[0]), a_rate = median(rate[1]);
  const double b_p50 = median(p50[0]), a_p50 = median(p50[1]);
  const double b_p99 = median(p99[0]), a_p99 = median(p99[1]);
  std::printf("/health %-26s bridge %8.0f req/s p50 %6.1f us p99 %7.1f us | anchor %8.0f req/s "
              "p50 %6.1f us p99 %7.1f us | bridge/anchor: throughput %.2fx, p50 %.2fx, p99 "
              "%.2fx (median of %d rounds)\n",
              label, b_rate, b_p50, b_p99, a_rate, a_p50, a_p99, b_rate / a_rate, b_p50 / a_p50,
              b_p99 / a_p99, rounds);
}

template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point t0 = Clock::now();
    f();
    v.push_back(micros(Clock::now() - t0));
  }
  return percentile(v, 0.5);
}

// A /proc/self/status figure in MiB ("VmRSS", "VmHWM").
long status_mib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    const size_t n = std::strlen(field);
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  if (f != nullptr) std::fclose(f);
  return kib / 1024;
}

// Text-ask takes its input and answers at once: what stays is the bridge's.
class AnsweringRoutes final : public bridge::BridgeRoutes {
 public:
  void start(bridge::AnswerSender done) override { done->set_value(std::string()); }
  void stop() override {}
  void ask(bridge::AnswerSender answer) override { answer->set_value(std::string("ok")); }
  void text_ask(bridge::TextAskInput input, bridge::AnswerSender answer) override {
    answer->set_value(std::to_string(input.message.size()));
  }
  platform::Result<void> clear() override { return {}; }
  platform::Result<std::string> transcript() override { return std::string(); }
};

// `callers` at once, each sending one text-ask body of `message_bytes` until
// it is answered 200; prints the figures.
void parallel_bodies(platform::App& app, int callers, size_t message_bytes) {
  AnsweringRoutes routes;
  bridge::BridgeServer server(app, routes);
  auto port = server.bind(0);
  if (!port.ok()) std::exit(1);
  std::thread loop([&] { server.bridge_request_loop(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string open = R"({"message":")";
  const std::string close = R"("})";
  const std::string piece(1024 * 1024, 'x');
  const std::string head = "POST /halvix/text-ask HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(*port) + "\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(open.size() + message_bytes + close.size()) +
                           "\r\n\r\n" + open;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = status_mib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  std::atomic<int> refusals{0};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        int fd = testing_http::connect_loopback(*port);
        timeval patient{300, 0};  // a served body waits for the others' parses
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
        bool sending = fd >= 0 && testing_http::send_all(fd, head);
        for (size_t sent = 0; sending && sent < message_bytes;) {
          pollfd p{fd, POLLIN, 0};
          const size_t n = std::min(piece.size(), message_bytes - sent);
          sending = ::poll(&p, 1, 0) == 0 && testing_http::send_all(fd, piece.substr(0, n));
          sent += n;
        }
        if (sending) testing_http::send_all(fd, close);
        testing_http::RawReply r = testing_http::read_reply(fd);
        ::close(fd);
        if (r.status == 200) return;
        if (r.status != 503) {
          std::fprintf(stderr, "body answered %d (0: no reply)\n", r.status);
          std::exit(1);
        }
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = status_mib("VmHWM");
  const long after = status_mib("VmRSS");
  std::printf("%d parallel %.1f MiB text-ask bodies: all served in %.1f s (%d refusals 503 on "
              "the way); resident %ld MB before, %ld MB at the peak, %ld MB after\n",
              callers, static_cast<double>(message_bytes) / (1024 * 1024), seconds,
              refusals.load(), before, peak, after);
  server.stop();
  loop.join();
}

std::string make_transcript(int words) {
  std::string t;
  const char* vocabulary[] = {"pricing", "meeting", "tomorrow", "contract", "budget", "Alice"};
  for (int i = 0; i < words; ++i) {
    if (i % 20 == 0) t += i % 40 == 0 ? "[MIC] " : "[SYSTEM] ";
    t += vocabulary[i % 6];
    t += ' ';
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int per_client = smoke ? 20 : 20000;
  const int transcript_requests = smoke ? 5 : 2000;
  const int asks = smoke ? 3 : 300;

  char root_template[] = "/tmp/halvix-bridge-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(root_template);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // A chat service that answers at once, or, while `silent`, accepts a
  // request and holds it unanswered until `silent` ends.
  httplib::Server chat;
  chat.set_tcp_nodelay(true);
  std::mutex silence_mutex;
  std::condition_variable silence_ended;
  bool silent = false;  // guarded by silence_mutex
  chat.Post("/openai/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> lock(silence_mutex);
      silence_ended.wait(lock, [&] { return !silent; });
    }
    res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
  });
  auto set_silent = [&](bool on) {
    std::lock_guard<std::mutex> lock(silence_mutex);
    silent = on;
    silence_ended.notify_all();
  };
  const int chat_port = chat.bind_to_any_port("127.0.0.1");
  std::thread chat_thread([&] { chat.listen_after_bind(); });
  const std::string chat_url = "http://127.0.0.1:" + std::to_string(chat_port);

  NullEvents events;
  platform::App app("com.halvix.desktop", events);
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<assistant::AssistantServices>(
      assistant::AssistantServices{assistant::GroqClient(chat_url), nullptr}));
  config::Config settings;
  settings.groq_api_key = "gsk_bench";
  settings.custom_prompt = "Q {}";
  settings.enable_screenshots = false;
  settings.rag_enabled = false;
  if (!config::save_config(app, settings).ok()) return 1;

  audio::AppState& state = *app.try_state<audio::AppState>();
  state.recorder = std::make_unique<audio::AudioRecorder>(app, audio::CaptureBackends{},
                                                          audio::TranscriberFactory{});
  {
    std::lock_guard<std::mutex> lock(state.recorder->transcript()->mutex);
    state.recorder->transcript()->text = make_transcript(93500);
  }
  const size_t transcript_bytes = state.recorder->get_transcript().size();

  bridge::AppRouteTasks routes(app);
  bridge::BridgeServer server(app, routes);
  auto port = server.bind(0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  std::thread server_thread([&] { server.bridge_request_loop(); });
  while (!server.running() || !chat.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  BareHealthServer anchor;
  const int rounds = smoke ? 1 : 5;
  std::printf("bridge benchmark%s (loopback, keep-alive clients, TCP_NODELAY)\n",
              smoke ? " [smoke]" : "");
  for (int clients : {1, 16}) {
    const std::string label = std::to_string(clients) + " connection" + (clients > 1 ? "s:" : ":");
    compare_health(*port, anchor.port(), clients, per_client / clients, rounds, label.c_str());
  }
  for (int clients : {1, 4}) {
    Load t = load(*port, "/halvix/transcript", clients, transcript_requests / clients);
    std::printf("/halvix/transcript  %d client(s): %9.0f req/s  p50 %7.1f us  p99 %7.1f us"
                "  (%zu-byte body)\n",
                clients, t.per_second, t.p50_us, t.p99_us, transcript_bytes);
  }

  // The ask, three ways, with the same short transcript.
  {
    std::lock_guard<std::mutex> lock(state.recorder->transcript()->mutex);
    state.recorder->transcript()->text = "[MIC] what is the price ";
  }
  assistant::GroqClient direct(chat_url);
  const double chat_us = median_us(asks, [&] {
    (void)direct.groq_chat_completion("gsk_bench", "m", "Q [MIC] what is the price ", "");
  });
  // The flow prints its diagnostic lines; keep them out of the figures.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  const double flow_us = median_us(asks, [&] { (void)assistant::ask_question(app, state); });
  const double task_us = median_us(asks, [&] {
    auto sender = std::make_shared<std::promise<bridge::BridgeAnswer>>();
    auto answer = sender->get_future();
    routes.ask(std::move(sender));
    (void)answer.get();
  });
  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const double bridge_us = median_us(asks, [&] { (void)client.Get("/halvix/ask"); });
  // /health while an ask is pending on a chat service that does not answer.
  set_silent(true);
  std::thread pending([&] {
    httplib::Client asker("127.0.0.1", *port);
    asker.set_read_timeout(300, 0);
    (void)asker.Get("/halvix/ask");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  compare_health(*port, anchor.port(), 1, smoke ? 5 : 2000, rounds, "1 connection, ask pending:");
  std::fflush(stdout);
  dup2(null_fd, STDOUT_FILENO);
  set_silent(false);
  pending.join();
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(null_fd);
  close(saved_stdout);
  std::printf("ask, median of %d: chat call %.0f us, ask_question %.0f us, route task %.0f us, "
              "via bridge %.0f us\n",
              asks, chat_us, flow_us, task_us, bridge_us);
  std::printf("ask overhead: question flow %+.0f us over the chat call, bridge %+.0f us over "
              "the flow\n",
              flow_us - chat_us, bridge_us - flow_us);

  const size_t message_bytes = smoke ? 2 * 1024 * 1024 : 31 * 1024 * 1024 + 900 * 1024;
  parallel_bodies(app, 1, message_bytes);
  parallel_bodies(app, smoke ? 4 : 64, message_bytes);

  server.stop();
  server_thread.join();
  chat.stop();
  chat_thread.join();
  app.tasks().wait_idle();
  std::filesystem::remove_all(root);
  return 0;
}
