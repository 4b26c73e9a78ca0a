// Speech pipeline figures. A model of base.en's shapes (random weights,
// generated here, never committed) transcribes 3-second blocks:
//
// 1. Per block, on the CPUs given by --cores (default 0,1: two cores) and
//    then on 4 threads (skipped when the process may use only those CPUs,
//    as under taskset): the program's block (sent as 10 ms chunks through
//    the chunk channel to the transcription worker, gathered, transcribed
//    and appended to the transcript) in interleaved pairs with the bare
//    whisper_full call (a context with its own state, the same parameters
//    and context parameters): the ratio of each pair, and their median,
//    of the wall time and of the process's CPU time.
//    Also the transcriber called directly, each saving on its own (a fresh
//    state per block, flash attention off), all in pairs.
// 2. Two calls fed in real time through the recorder (a microphone and a
//    loopback source that deliver 10 ms every 10 ms) on --cores: both sides
//    talking for the whole call, then a call where they take turns. The
//    real-time factor and the lag of every block, beside the bare
//    whisper_full's time for the same blocks, run after the call.
// 3. Level + mono mix + resampling cost, and peak memory.
//
// Every transcription here runs at the transcription worker's priority
// (nice +10 from the process's), the bare calls too, so that other load
// slows both alike (the smoke run leaves the bare calls at the process's).
// On a busy machine start it at nice -10: everything then computes at the
// nice value of the other load and waits less for a core.
//
//   speech_bench [--smoke] [--runs N] [--pairs N] [--cores LIST]
//                [--call-seconds S] [--model FILE] [--no-blocks]
//
//   --smoke           tiny model, one run, 4 s calls: checks that the
//                     benchmark works; its figures mean nothing
//   --runs N          runs per variant of the side figures (default 5)
//   --pairs N         pairs of the program's block and the bare call
//                     (default 21)
//   --cores LIST      comma-separated CPUs for the pinned parts (default 0,1)
//   --call-seconds S  length of each call (default 60; 0 skips them)
//   --model FILE      use this model file instead of generating one
//   --no-blocks       skip part 1 (the per-block figures)
//
// Random weights never emit end-of-text: every decode here is bounded by
// max_tokens and runs no temperature fallbacks (said in the output), as a
// real model's decode of a 3 s block is bounded by the speech in it.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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
#include "speech_call.h"
#include "speech_runs.h"
#include "support/resident_memory.h"
#include "support/whisper_model_writer.h"

namespace {

using namespace speechbench;
using bench::load_average;
using bench::process_cpu_seconds;
using bench::speech_sample;
using testsupport::status_kib;

std::vector<float> speech_like(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = speech_sample(i);
  return v;
}

bool pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

// One run of a variant; gives its own time in seconds, so that what it
// prepares is not timed.
using Timed = std::function<double()>;

Timed timed(std::function<void()> run) {
  return [run] {
    const auto t = Clock::now();
    run();
    return seconds_since(t);
  };
}

struct Pairs {
  std::vector<double> a, b;          // wall time
  std::vector<double> a_cpu, b_cpu;  // the process's CPU time over the same run

  // b / a of each pair: both ran next to each other, under the same load.
  static std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] / a[i]);
    return r;
  }
};

// Runs two variants in pairs, in alternating order (AB, BA, ...), after a
// warm-up of each: run next to each other only, since a run is measurably
// slowed or sped by whichever other variant ran just before it. The CPU
// time waits less on other load than the wall time does: a second view.
Pairs time_pairs(const Timed& a, const Timed& b, int runs) {
  QuietStdout quiet;
  Pairs p;
  (void)a();
  (void)b();
  auto once = [](const Timed& f, std::vector<double>& wall, std::vector<double>& cpu) {
    const double before = process_cpu_seconds();
    wall.push_back(f());
    cpu.push_back(process_cpu_seconds() - before);
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      once(a, p.a, p.a_cpu);
      once(b, p.b, p.b_cpu);
    } else {
      once(b, p.b, p.b_cpu);
      once(a, p.a, p.a_cpu);
    }
  }
  return p;
}

void print_pairs(const char* a_name, const char* b_name, const Pairs& p) {
  const std::vector<double> r = Pairs::ratios(p.a, p.b);
  const std::vector<double> r_cpu = Pairs::ratios(p.a_cpu, p.b_cpu);
  std::printf("  %-34s %.3f s  %.3f s per 3 s block; CPU %.3f s\n", a_name, median(p.a),
              fastest(p.a), median(p.a_cpu));
  std::printf(
      "  %-34s %.3f s  %.3f s; CPU %.3f s: %.3fx the first (median of the pairs' ratios; "
      "%.3f-%.3f), CPU %.3fx\n",
      b_name, median(p.b), fastest(p.b), median(p.b_cpu), median(r),
      r.empty() ? 0 : *std::min_element(r.begin(), r.end()),
      r.empty() ? 0 : *std::max_element(r.begin(), r.end()), median(r_cpu));
}

// The program's path for one block: a transcription worker with a
// recording open, fed a block as 10 ms chunks; a run lasts from the first
// chunk sent until the worker has handled the block (transcribed, checked,
// appended, debug file rewritten).
class WorkerBlocks {
 public:
  explicit WorkerBlocks(audio::TranscriberFactory load)
      : worker_(std::make_shared<audio::TranscriptCell>(), std::move(load), options()) {
    QuietStdout quiet;  // the worker's own lines
    auto [sender, receiver] = audio::make_channel<audio::AudioChunk>();
    sender_.emplace(std::move(sender));
    auto added = worker_.add_recording(std::move(receiver));
    if (added.ok()) recording_ = *added;
  }
  ~WorkerBlocks() {
    QuietStdout quiet;
    sender_.reset();
    worker_.wait_done(recording_, std::chrono::minutes(5));
  }
  bool ok() const { return recording_ != 0; }

  double run(const std::vector<float>& block) {
    std::vector<audio::AudioChunk> chunks;
    for (size_t at = 0; at < block.size(); at += kChunk) {
      chunks.push_back({std::vector<float>(
                            block.begin() + static_cast<long>(at),
                            block.begin() + static_cast<long>(std::min(block.size(), at + kChunk))),
                        audio::kMicrophoneLabel});
    }
    std::unique_lock<std::mutex> lock(handled_->mutex);
    const long before = handled_->count;
    lock.unlock();
    const auto t = Clock::now();
    for (auto& chunk : chunks) sender_->send(std::move(chunk));
    lock.lock();
    handled_->changed.wait(lock, [&] { return handled_->count > before; });
    return seconds_since(t);
  }

 private:
  struct Handled {
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;  // guarded by mutex
  };
  audio::TranscriptionOptions options() {
    audio::TranscriptionOptions o;
    o.on_block = [h = handled_](Clock::duration) {
      std::lock_guard<std::mutex> lock(h->mutex);
      ++h->count;
      h->changed.notify_all();
    };
    return o;
  }

  std::shared_ptr<Handled> handled_ = std::make_shared<Handled>();
  audio::TranscriptionWorker worker_;
  std::optional<audio::ChunkSender> sender_;
  audio::RecordingId recording_ = 0;
};

struct Contexts {
  audio::WhisperContext bare;           // whisper_init_from_file: owns its state
  audio::WhisperContext bare_no_flash;  // the same with flash attention off
  audio::WhisperContext fresh;          // a context for a fresh state per block
};

// What part 1 measures on the CPUs it runs on.
struct BlockSettings {
  const char* title;
  int threads;
  int runs;   // of each side figure
  int pairs;  // of the program's block and the bare call
  // Every run at the worker's priority (off: at the caller's).
  bool worker_priority;
};

// Runs on a thread pinned to its CPUs.
bool per_block(Contexts& c, const std::filesystem::path& model, const BlockSettings& s) {
  const whisper_full_params p = bounded(s.threads);
  const std::vector<float> block = speech_like(audio::kBlockSamples);
  const int n = static_cast<int>(block.size());
  // Started from this thread before it lowers its own priority: the worker
  // lowers its own from there.
  WorkerBlocks worker(bounded_factory(model, s.threads));
  if (!worker.ok()) {
    std::fprintf(stderr, "the transcription worker did not start\n");
    return false;
  }
  auto direct_ctx = audio::load_whisper_model(model);
  if (!direct_ctx.ok()) {
    std::fprintf(stderr, "%s\n", direct_ctx.error().c_str());
    return false;
  }
  auto direct = audio::make_whisper_transcriber(std::move(*direct_ctx), p);
  if (s.worker_priority) at_worker_priority();

  const Timed bare = timed([&] { (void)whisper_full(c.bare.get(), p, block.data(), n); });
  const Timed program = [&] { return worker.run(block); };
  const Timed transcriber = timed([&] { (void)direct->transcribe(block, "BENCH"); });
  const Timed fresh = timed([&] {
    audio::WhisperState state(whisper_init_state(c.fresh.get()));
    (void)audio::transcribe_chunk(c.fresh.get(), state.get(), p, block, "BENCH");
  });
  const Timed no_flash =
      timed([&] { (void)whisper_full(c.bare_no_flash.get(), p, block.data(), n); });

  const std::string load_before = load_average();
  const Pairs headline = time_pairs(bare, program, s.pairs);
  const Pairs direct_pairs = time_pairs(bare, transcriber, s.runs);
  const Pairs fresh_pairs = time_pairs(transcriber, fresh, s.runs);
  const Pairs flash_pairs = time_pairs(bare, no_flash, s.runs);
  std::printf("%s, %d threads at nice %d (load average %s before, %s after):\n", s.title, s.threads,
              own_nice(), load_before.c_str(), load_average().c_str());
  std::printf(" %d pairs; median, then fastest:\n", s.pairs);
  print_pairs("bare whisper_full", "the program's block (worker)", headline);
  std::printf(" %d pairs each:\n", s.runs);
  print_pairs("bare whisper_full", "the transcriber called directly", direct_pairs);
  print_pairs("the transcriber (one state)", "a fresh state per block", fresh_pairs);
  print_pairs("bare, flash attention on", "bare, flash attention off", flash_pairs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  bool blocks = true;
  int runs = 5;
  int pairs = 21;
  std::vector<int> cores = {0, 1};
  double call_seconds = 60;
  std::filesystem::path given_model;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--pairs" && has_value) {
      pairs = std::max(1, std::atoi(argv[++i]));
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
                   "usage: speech_bench [--smoke] [--runs N] [--pairs N] [--cores LIST] "
                   "[--call-seconds S] [--model FILE] [--no-blocks]\n");
      return 2;
    }
  }
  if (smoke) {
    runs = 1;
    pairs = 1;
    call_seconds = std::min(call_seconds, 4.0);
  }
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  // The recorder's settings and transcript debug file stay in here.
  const auto dir =
      std::filesystem::temp_directory_path() / ("halvix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "config");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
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
                smoke ? "tiny" : "base.en", std::filesystem::file_size(model) / 1e6,
                seconds_since(t));
  } else {
    std::printf("model: %s\n", model.c_str());
  }
  std::printf(
      "decode bounded by max_tokens=%d and temperature_inc=0 (random weights never stop "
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
    bool done = false;
    std::thread part([&] {
      pinned = pin(cpus);
      if (pinned) done = body();
    });
    part.join();
    if (!pinned) std::fprintf(stderr, "cannot pin to CPUs %s\n", cpu_list(cpus).c_str());
    return pinned && done;
  };
  const long rss_before = status_kib("VmRSS");
  whisper_context_params no_flash = audio::transcription_context_params();
  no_flash.flash_attn = false;
  t = Clock::now();
  Contexts c{audio::WhisperContext(whisper_init_from_file_with_params(
                 model.c_str(), audio::transcription_context_params())),
             audio::WhisperContext(whisper_init_from_file_with_params(model.c_str(), no_flash)),
             nullptr};
  std::printf("model load: %.0f ms\n", seconds_since(t) * 1000);
  auto fresh_ctx = audio::load_whisper_model(model);
  if (!c.bare || !c.bare_no_flash || !fresh_ctx.ok()) {
    std::fprintf(stderr, "model load failed\n");
    return 1;
  }
  c.fresh = std::move(*fresh_ctx);

  if (blocks) {
    // The program's path with the thread count it picks on these CPUs.
    const bool ok = on_cpus(cores, [&] {
      const std::string title = "pinned to CPUs " + cpu_list(cores);
      return per_block(c, model,
                       {title.c_str(), audio::compute_thread_count(4), runs, pairs, !smoke});
    });
    if (!ok) return 1;
    // The same code on other CPUs: the smoke run skips it, and so does a
    // process that may use only the pinned ones (taskset).
    std::vector<int> pinned = cores;
    std::sort(pinned.begin(), pinned.end());
    if (!smoke && pinned != all_cpus) {
      on_cpus(all_cpus, [&] { return per_block(c, model, {"unpinned", 4, runs, pairs, !smoke}); });
    }
  }

  if (call_seconds > 0) {
    for (const Talk& talk : {Talk::both(call_seconds), Talk::turns(call_seconds)}) {
      on_cpus(cores, [&] {
        run_call({model, audio::compute_thread_count(4), call_seconds, !smoke}, c.bare.get(), talk);
        return true;
      });
    }
  }
  const long peak = status_kib("VmHWM");
  std::printf(
      "peak resident memory: %.1f MB (%.1f MB above the process before the models "
      "loaded; up to six contexts are open)\n",
      peak / 1024.0, (peak - rss_before) / 1024.0);

  // Level + mix + resample as a capture callback does it: 10 ms buffers of
  // 48 kHz stereo, a level on every fourth.
  std::vector<float> stereo(960);
  for (size_t i = 0; i < stereo.size(); ++i)
    stereo[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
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
