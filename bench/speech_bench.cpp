// Speech pipeline figures. A model of base.en's shapes (random weights,
// generated here, never committed) transcribes 3-second blocks:
//
// 1. Per block, on the CPUs given by --cores (default 0,1: two cores) and
//    then on 4 threads: the bare whisper_full call (a context with its own
//    state, the same parameters) side by side with the program's path (the
//    Transcriber the transcription thread uses), runs interleaved so that a
//    busy machine slows both alike. Also each saving on its own: a fresh
//    state per block, and flash attention off.
// 2. A synthetic call through the real transcription thread on --cores: both
//    sides take turns with pauses, and for one minute both talk at once.
//    Audio is fed in real time; the lag of every block is recorded.
// 3. Level + mono mix + resampling cost, and peak memory.
//
//   speech_bench [--smoke] [--runs N] [--cores LIST] [--call-seconds S]
//                [--model FILE] [--no-blocks]
//
//   --smoke           tiny model, one run, a 6 s call: checks that the
//                     benchmark works; its figures mean nothing
//   --runs N          runs per variant and setting (default 5; medians)
//   --cores LIST      comma-separated CPUs for the pinned part (default 0,1)
//   --call-seconds S  length of the synthetic call (default 600; 0 skips it)
//   --model FILE      use this model file instead of generating one
//   --no-blocks       skip part 1 (the per-block figures)
//
// Random weights never emit end-of-text: every decode here is bounded by
// max_tokens and runs no temperature fallbacks (said in the output), as a
// real model's decode of a 3 s block is bounded by the speech in it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/cpu_topology.h"
#include "audio/signal.h"
#include "audio/transcription_thread.h"
#include "audio/transcription_worker.h"
#include "audio/whisper_transcriber.h"
#include "process_figures.h"
#include "support/bounded_decode.h"
#include "support/resident_memory.h"
#include "support/whisper_model_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// About what 3 s of speech yields.
constexpr int kMaxTokens = 24;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using bench::load_average;
using bench::speech_sample;
using testsupport::status_kib;

std::vector<float> speech_like(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = speech_sample(i);
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On a shared machine the fastest run is the one least disturbed.
double fastest(const std::vector<double>& v) { if (v.empty()) return 0; return *std::min_element(v.begin(), v.end()); }

whisper_full_params bounded(int threads) {
  whisper_full_params p = testmodels::bounded_decode(kMaxTokens);
  p.n_threads = threads;
  return p;
}

bool pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// The transcriber prints its "Transcribed:" lines: keep them out of the figures.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Contexts {
  audio::WhisperContext bare;          // whisper_init_from_file: owns its state
  audio::WhisperContext bare_no_flash;  // the same with flash attention off
  std::unique_ptr<audio::Transcriber> program;
  audio::WhisperContext fresh;  // a context for a fresh state per block
};

// Times two variants in alternating order (AB, BA, ...) after a warm-up of
// each: run next to each other only, since a run is measurably slowed or sped
// by whichever other variant ran just before it.
void time_pair(const std::function<void()>& a, const std::function<void()>& b, int runs,
               std::vector<double>& ta, std::vector<double>& tb) {
  QuietStdout quiet;
  a();
  b();
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool first = (i + k) % 2 == 0;
      const auto t = Clock::now();
      (first ? a : b)();
      (first ? ta : tb).push_back(seconds_since(t));
    }
  }
}

void print_pair(const char* a_name, const std::vector<double>& ta, const char* b_name,
                const std::vector<double>& tb) {
  std::printf("  %-30s %.3f s  %.3f s per 3 s block\n", a_name, median(ta), fastest(ta));
  std::printf("  %-30s %.3f s  %.3f s: %.3fx  %.3fx the first\n", b_name, median(tb), fastest(tb),
              median(tb) / median(ta), fastest(tb) / fastest(ta));
}

void per_block(Contexts& c, const char* title, int threads, int runs) {
  const whisper_full_params p = bounded(threads);
  const std::vector<float> block = speech_like(48000);
  const int n = static_cast<int>(block.size());
  auto bare = [&] { (void)whisper_full(c.bare.get(), p, block.data(), n); };
  auto program = [&] { (void)c.program->transcribe(block, "BENCH"); };
  auto fresh = [&] {
    audio::WhisperState state(whisper_init_state(c.fresh.get()));
    (void)audio::transcribe_chunk(c.fresh.get(), state.get(), p, block, "BENCH");
  };
  auto no_flash = [&] { (void)whisper_full(c.bare_no_flash.get(), p, block.data(), n); };
  std::vector<double> bare1, program1, program2, fresh2, bare3, no_flash3;
  time_pair(bare, program, runs, bare1, program1);
  time_pair(program, fresh, runs, program2, fresh2);
  time_pair(bare, no_flash, runs, bare3, no_flash3);
  std::printf("%s, %d threads (load average %s); median, then fastest, of %d runs, in pairs:\n",
              title, threads, load_average().c_str(), runs);
  print_pair("bare whisper_full", bare1, "program's path", program1);
  print_pair("program's path (one state)", program2, "a fresh state per block", fresh2);
  print_pair("bare, flash attention on", bare3, "bare, flash attention off", no_flash3);
  const double pr = median(program1);
  std::printf("  two sources talking at once: real-time factor %.2f (%.2f fastest): %s\n",
              2 * pr / 3.0, 2 * fastest(program1) / 3.0, 2 * pr <= 3.0 ? "keeps up" : "falls behind");
}

// Who talks when: turns of 4-12 s with 1 s pauses, and both at once from
// 45% to 55% of the call.
struct Script {
  double seconds;
  std::vector<std::pair<double, double>> mic, system;  // [start, end) of speech

  static bool in(const std::vector<std::pair<double, double>>& turns, double t) {
    for (const auto& [a, b] : turns) {
      if (t >= a && t < b) return true;
    }
    return false;
  }
  static Script conversation(double seconds) {
    Script s{seconds, {}, {}};
    const double both_from = seconds * 0.45, both_to = seconds * 0.55;
    uint32_t seed = 12345;
    double t = 1.0;
    bool mic_turn = true;
    while (t < seconds) {
      seed = seed * 1103515245u + 12345u;
      const double length = 4.0 + (seed >> 16) % 9;
      (mic_turn ? s.mic : s.system).emplace_back(t, std::min(seconds, t + length));
      t += length + 1.0;
      mic_turn = !mic_turn;
    }
    s.mic.emplace_back(both_from, both_to);
    s.system.emplace_back(both_from, both_to);
    return s;
  }
};

// Pulls blocks' lags from the thread.
struct LagLog {
  std::mutex mutex;
  std::vector<std::pair<double, double>> lags;  // call time, lag (s)
  Clock::time_point start;
};

void call(const std::filesystem::path& model, int threads, double seconds) {
  const Script script = Script::conversation(seconds);
  auto log = std::make_shared<LagLog>();
  auto [sender, receiver] = audio::make_channel<audio::AudioChunk>();
  audio::TranscriptionOptions options;
  options.on_block = [log](Clock::duration lag) {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lags.emplace_back(seconds_since(log->start), std::chrono::duration<double>(lag).count());
  };
  auto transcript = std::make_shared<audio::TranscriptCell>();
  struct Watched final : audio::Transcriber {
    std::unique_ptr<audio::Transcriber> inner;
    std::shared_ptr<std::atomic<int>> blocks;
    platform::Result<std::string> transcribe(std::span<const float> s, std::string_view tag) override {
      ++*blocks;
      return inner->transcribe(s, tag);
    }
  };
  auto blocks = std::make_shared<std::atomic<int>>(0);
  auto factory = [&]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
    auto ctx = audio::load_whisper_model(model);
    if (!ctx.ok()) return std::move(ctx).take_error();
    auto w = std::make_unique<Watched>();
    w->inner = audio::make_whisper_transcriber(std::move(*ctx), bounded(threads));
    w->blocks = blocks;
    return std::unique_ptr<audio::Transcriber>(std::move(w));
  };
  std::string thread_lines;
  {
    // The thread's own lines (lag, skipped runs) go to a file, shown after.
    char path[] = "/tmp/halvix-bench-call-XXXXXX";
    const int fd = ::mkstemp(path);
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    audio::TranscriptionWorker worker(transcript, factory, options);
    auto started = worker.add_recording(std::move(receiver));
    if (!started.ok()) {
      std::fflush(stdout);
      ::dup2(saved, 1);
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return;
    }
    // 10 ms chunks in real time. The microphone sends its noise floor
    // (-66 dBFS) in pauses; the loopback sends nothing in digital silence.
    log->start = Clock::now();
    const int steps = static_cast<int>(seconds * 100);
    for (int k = 0; k < steps; ++k) {
      std::this_thread::sleep_until(log->start + std::chrono::milliseconds(10 * k));
      const double t = k / 100.0;
      std::vector<float> mic(160), sys(160);
      const bool mic_talks = Script::in(script.mic, t), sys_talks = Script::in(script.system, t);
      for (size_t i = 0; i < 160; ++i) {
        const size_t n = static_cast<size_t>(k) * 160 + i;
        mic[i] = mic_talks ? speech_sample(n) : (n % 2 ? 0.0005f : -0.0005f);
        sys[i] = speech_sample(n + 7919) * 0.8f;
      }
      sender.send({std::move(mic), audio::kMicrophoneLabel});
      if (sys_talks) sender.send({std::move(sys), audio::kSystemLabel});
    }
    { auto stop = std::move(sender); }  // the recording stops: the thread drains and ends
    const auto stopped = Clock::now();
    worker.wait_done(*started, std::chrono::hours(1));
    const double drain = seconds_since(stopped);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    thread_lines = all.str();
    ::close(fd);
    ::unlink(path);

    std::lock_guard<std::mutex> lock(log->mutex);
    // Blocks handled after the stop: the queue's rest and the tails the stop
    // flushes, shown apart from the call's own.
    double max_lag = 0, max_at = 0, end_lag = 0, after_stop_lag = 0;
    size_t after_stop = 0;
    for (const auto& [at, lag] : log->lags) {
      if (at >= seconds) {
        ++after_stop;
        after_stop_lag = std::max(after_stop_lag, lag);
        continue;
      }
      if (lag > max_lag) max_lag = lag, max_at = at;
      end_lag = lag;
    }
    std::printf("synthetic call of %.0f s through the transcription thread, %d threads "
                "(load average %s):\n",
                seconds, threads, load_average().c_str());
    std::printf("  blocks transcribed %d, blocks handled %zu (the rest were silent)\n",
                blocks->load(), log->lags.size());
    std::printf("  lag max %.1f s (at %.0f s of the call), at the end of the call %.1f s; the "
                "last text came %.1f s after the stop\n",
                max_lag, max_at, end_lag, drain);
    std::printf("  blocks handled after the stop: %zu (lag up to %.1f s)\n", after_stop, after_stop_lag);
    std::printf("  lag over time (max per tenth of the call, the drain after it in the last):");
    std::vector<double> tenths(10, 0.0);
    for (const auto& [at, lag] : log->lags) {
      const size_t tenth = std::min<size_t>(9, static_cast<size_t>(at * 10 / seconds));
      tenths[tenth] = std::max(tenths[tenth], lag);
    }
    for (double m : tenths) std::printf(" %.1f", m);
    std::printf(" s\n  both talk at once from %.0f s to %.0f s\n", seconds * 0.45, seconds * 0.55);
  }
  std::printf("  the thread's own lines:\n");
  std::istringstream lines(thread_lines);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Transcribed:") == std::string::npos) std::printf("    %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  bool blocks = true;
  int runs = 5;
  std::vector<int> cores = {0, 1};
  double call_seconds = 600;
  std::filesystem::path given_model;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--cores" && has_value) {
      cores.clear();
      std::stringstream list(argv[++i]);
      for (std::string c; std::getline(list, c, ',');) cores.push_back(std::atoi(c.c_str()));
    } else if (a == "--call-seconds" && has_value) {
      call_seconds = std::atof(argv[++i]);
    } else if (a == "--no-blocks") {
      blocks = false;
    } else if (a == "--model" && has_value) {
      given_model = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: speech_bench [--smoke] [--runs N] [--cores LIST] [--call-seconds S] "
                   "[--model FILE] [--no-blocks]\n");
      return 2;
    }
  }
  if (smoke) {
    runs = 1;
    call_seconds = std::min(call_seconds, 6.0);
  }
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const auto dir = std::filesystem::temp_directory_path() / ("halvix-bench-" + std::to_string(::getpid()));
  auto model = given_model;
  auto t = Clock::now();
  if (model.empty()) {
    model = dir / "model.bin";
    const auto shape = smoke ? testmodels::tiny_shape() : testmodels::base_en_shape();
    if (auto w = testmodels::write_whisper_model(model, shape); !w.ok()) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      return 1;
    }
    std::printf("model: %s shapes, random f16 weights, %.1f MB, generated in %.2f s\n",
                smoke ? "tiny" : "base.en", std::filesystem::file_size(model) / 1e6, seconds_since(t));
  } else {
    std::printf("model: %s\n", model.c_str());
  }
  std::printf("decode bounded by max_tokens=%d and temperature_inc=0 (random weights never stop "
              "on their own); every other parameter as the transcription thread uses it\n",
              kMaxTokens);
  // Before the first context: the bare calls below do not go through
  // load_whisper_model.
  if (auto loaded = audio::load_speech_backends(); !loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  std::printf("system: %s\n", whisper_print_system_info());
  const std::vector<int> all_cpus = audio::allowed_cpus();
  std::printf("CPUs this process may use: %zu; load average %s\n", all_cpus.size(),
              load_average().c_str());

  // Each part runs on a thread of its own that pins itself first: the
  // compute threads a thread starts (OpenMP's pool) keep the CPUs of the
  // thread that started them.
  auto on_cpus = [](const std::vector<int>& cpus, auto body) {
    bool pinned = false;
    std::thread part([&] {
      pinned = pin(cpus);
      if (pinned) body();
    });
    part.join();
    if (!pinned) std::fprintf(stderr, "cannot pin to CPUs %s\n", cpu_list(cpus).c_str());
    return pinned;
  };
  if (blocks) {
    const long rss_before = status_kib("VmRSS");
    t = Clock::now();
    auto program_ctx = audio::load_whisper_model(model);
    if (!program_ctx.ok()) {
      std::fprintf(stderr, "%s\n", program_ctx.error().c_str());
      return 1;
    }
    std::printf("model load: %.0f ms\n", seconds_since(t) * 1000);
    whisper_context_params no_flash = audio::transcription_context_params();
    no_flash.flash_attn = false;
    Contexts c{
        audio::WhisperContext(whisper_init_from_file_with_params(model.c_str(),
                                                                 audio::transcription_context_params())),
        audio::WhisperContext(whisper_init_from_file_with_params(model.c_str(), no_flash)),
        nullptr, nullptr};
    auto fresh_ctx = audio::load_whisper_model(model);
    if (!c.bare || !c.bare_no_flash || !fresh_ctx.ok()) {
      std::fprintf(stderr, "model load failed\n");
      return 1;
    }
    c.fresh = std::move(*fresh_ctx);

    const bool pinned = on_cpus(cores, [&] {
      // The program's path with the thread count it picks on these CPUs.
      const int threads = audio::compute_thread_count(4);
      c.program = audio::make_whisper_transcriber(std::move(*program_ctx), bounded(threads));
      per_block(c, ("pinned to CPUs " + cpu_list(cores)).c_str(), threads, runs);
    });
    if (!pinned) return 1;
    on_cpus(all_cpus, [&] {
      auto ctx = audio::load_whisper_model(model);
      c.program = audio::make_whisper_transcriber(std::move(*ctx), bounded(4));
      per_block(c, "unpinned", 4, runs);
    });
    const long peak = status_kib("VmHWM");
    std::printf("peak resident memory: %.1f MB (%.1f MB above the process before the models "
                "loaded; four contexts are open)\n",
                peak / 1024.0, (peak - rss_before) / 1024.0);
  }

  if (call_seconds > 0) {
    on_cpus(cores, [&] { call(model, audio::compute_thread_count(4), call_seconds); });
  }

  // Level + mix + resample as a capture callback does it: 10 ms buffers of
  // 48 kHz stereo, a level on every fourth.
  std::vector<float> stereo(960);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
  const int seconds = smoke ? 1 : 60;
  volatile float sink = 0;  // keeps the work from being optimised away
  t = Clock::now();
  for (int b = 0; b < seconds * 100; ++b) {
    std::vector<float> mono = audio::mix_to_mono(stereo, 2);
    if (b % 4 == 3) sink = sink + audio::audio_level_db(mono);
    std::vector<float> out = audio::resample_linear(mono, 48000, audio::kTranscriptionRate);
    sink = sink + out.back();
  }
  const double per_second = seconds_since(t) / seconds;
  std::printf("level + mix + resample: %.1f us per second of 48 kHz stereo (%.4f%% of one core)\n",
              per_second * 1e6, per_second * 100);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
