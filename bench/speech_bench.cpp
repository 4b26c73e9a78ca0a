// Speech pipeline figures: whisper_full on a 3-second block with a model of
// base.en's shapes (random weights, generated here, never committed), the
// cost of level + mono mix + resampling, and the peak memory of a
// transcription run.
//
//   speech_bench [--smoke] [--runs N]
// --smoke uses the tiny model and one run: it checks that the benchmark
// works, its figures mean nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/signal.h"
#include "audio/whisper_transcriber.h"
#include "support/whisper_model_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Random weights never emit end-of-text: a decode is bounded by max_tokens
// (about what 3 s of speech yields) and runs no temperature fallbacks.
constexpr int kMaxTokens = 24;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

std::vector<float> speech_like(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    v[i] = 0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) * (0.5f + 0.5f * std::sin(3.0f * t));
  }
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_block(whisper_context* ctx, int threads, int runs, const std::vector<float>& block) {
  whisper_full_params p = audio::transcription_params();
  p.n_threads = threads;
  p.max_tokens = kMaxTokens;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.print_timestamps = false;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    auto text = audio::transcribe_chunk(ctx, p, block, "BENCH");
    times.push_back(seconds_since(t));
    if (!text.ok()) std::fprintf(stderr, "run failed: %s\n", text.error().c_str());
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  if (smoke) runs = 1;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const auto dir = std::filesystem::temp_directory_path() / ("halvix-bench-" + std::to_string(::getpid()));
  const auto model = dir / "model.bin";
  const auto shape = smoke ? testmodels::tiny_shape() : testmodels::base_en_shape();
  auto t = Clock::now();
  if (auto w = testmodels::write_whisper_model(model, shape); !w.ok()) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  std::printf("model: %s shapes, random f16 weights, %.1f MB, generated in %.2f s\n",
              smoke ? "tiny" : "base.en", std::filesystem::file_size(model) / 1e6, seconds_since(t));
  std::printf("decode bounded by max_tokens=%d and temperature_inc=0 (random weights never stop "
              "on their own); other parameters as the transcription thread uses them\n",
              kMaxTokens);

  const long rss_before = status_kib("VmRSS:");
  t = Clock::now();
  auto ctx = audio::load_whisper_model(model);
  if (!ctx.ok()) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 1;
  }
  std::printf("model load: %.0f ms\n", seconds_since(t) * 1000);

  const std::vector<float> block = speech_like(48000);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::printf("hardware threads: %u; median of %d runs per line\n", hw, runs);
  for (int threads : {4, 2}) {
    const double s = time_block(ctx->get(), threads, runs, block);
    const double rtf = s / 3.0;
    std::printf("whisper_full, 3 s block, %d threads: %.3f s, real-time factor %.2f; two sources %s "
                "real time (%.2f s of work per 3 s)\n",
                threads, s, rtf, 2 * s <= 3.0 ? "keep up with" : "fall behind", 2 * s);
  }
  const long peak = status_kib("VmHWM:");
  std::printf("peak resident memory: %.1f MB (%.1f MB above the process before the model loaded)\n",
              peak / 1024.0, (peak - rss_before) / 1024.0);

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
