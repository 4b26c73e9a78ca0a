// Memory over Start/Stop cycles: the recorder on a fake microphone that
// delivers a speech-like tone in real time, transcribed by a model of
// base.en's shapes (random weights, generated here, never committed; decode
// bounded as in speech_bench). Each cycle records for --seconds and stops
// without waiting for the transcription, so the next start comes while the
// previous recording still drains, as when a user stops and starts again on
// a busy machine. Prints, per cycle, the resident memory, the process's
// threads and the blocks transcribed so far; then the same once everything
// is transcribed, and how often the model was loaded.
//
//   recording_cycles_bench [--smoke] [--cycles N] [--seconds S] [--model FILE]
//
//   --smoke      tiny model, 3 cycles of 1 s: checks that it works
//   --cycles N   Start/Stop cycles (default 10)
//   --seconds S  recording time per cycle (default 6)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.h"
#include "audio/whisper_transcriber.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"
#include "process_figures.h"
#include "support/bounded_decode.h"
#include "support/resident_memory.h"
#include "support/whisper_model_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::load_average;
using bench::speech_sample;
using testsupport::status_kib;

// Counts the blocks and the model loads.
struct Counted final : audio::Transcriber {
  std::unique_ptr<audio::Transcriber> inner;
  std::shared_ptr<std::atomic<int>> blocks;
  platform::Result<std::string> transcribe(std::span<const float> s, std::string_view tag) override {
    auto text = inner->transcribe(s, tag);
    ++*blocks;
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int cycles = 10;
  double seconds = 6;
  std::filesystem::path model;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--cycles N] [--seconds S] [--model FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  if (smoke) {
    cycles = 3;
    seconds = 1;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "halvix-cycles-bench";
  std::filesystem::create_directories(dir);
  if (model.empty()) {
    model = dir / (smoke ? "tiny.bin" : "base-en-shaped.bin");
    auto written = testmodels::write_whisper_model(
        model, smoke ? testmodels::tiny_shape() : testmodels::base_en_shape());
    if (!written.ok()) {
      std::fprintf(stderr, "model: %s\n", written.error().c_str());
      return 1;
    }
  }

  auto blocks = std::make_shared<std::atomic<int>>(0);
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto factory = [&, blocks, loads]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
    auto ctx = audio::load_whisper_model(model);
    if (!ctx.ok()) return std::move(ctx).take_error();
    ++*loads;
    whisper_full_params p = testmodels::bounded_decode(24);  // about what 3 s of speech yields
    auto counted = std::make_unique<Counted>();
    counted->inner = audio::make_whisper_transcriber(std::move(*ctx), p);
    counted->blocks = blocks;
    return std::unique_ptr<audio::Transcriber>(std::move(counted));
  };

  auto input = std::make_shared<fakes::FakeAudioInput>();
  input->default_device = fakes::device("d", "Bench microphone");
  input->config = {1, 16000};
  fakes::FakeEvents events;
  platform::App app("com.halvix.bench", events);
  audio::CaptureBackends sides{input, []() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
                                 return platform::err("no default output device");
                               }};

  std::printf("recording_cycles_bench: %d cycles of %.0f s, model %s, load %s\n", cycles, seconds,
              model.filename().c_str(), load_average().c_str());
  std::printf("before the first start: RSS %ld MB\n", status_kib("VmRSS") / 1024);
  // The recorder's own lines (transcribed blocks, lag) would bury the figures.
  std::fflush(stdout);
  std::FILE* figures = ::fdopen(::dup(1), "w");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  audio::RecordingId last = 0;
  {
    audio::AudioRecorder recorder(app, sides, factory);
    size_t sample = 0;
    const auto start = Clock::now();
    for (int c = 1; c <= cycles; ++c) {
      if (auto started = recorder.start_capture(); !started.ok()) {
        std::fprintf(figures, "start failed: %s\n", started.error().c_str());
        return 1;
      }
      const auto began = Clock::now();
      const int steps = static_cast<int>(seconds * 100);
      for (int k = 0; k < steps; ++k) {
        std::this_thread::sleep_until(began + std::chrono::milliseconds(10 * k));
        std::vector<float> chunk(160);
        for (float& s : chunk) s = speech_sample(sample++);
        input->log->deliver(chunk);
      }
      last = recorder.stop_capture().last;
      std::fprintf(figures, "cycle %2d stopped at %5.1f s: RSS %4ld MB, threads %ld, blocks %d\n", c,
                   std::chrono::duration<double>(Clock::now() - start).count(),
                   status_kib("VmRSS") / 1024, status_kib("Threads"), blocks->load());
      std::fflush(figures);
    }
    const auto stopped = Clock::now();
    recorder.wait_transcribed(last, std::chrono::minutes(30));
    std::fprintf(figures,
                 "all transcribed %.1f s after the last stop: RSS %ld MB, threads %ld, blocks %d, "
                 "model loads %d, peak RSS %ld MB\n",
                 std::chrono::duration<double>(Clock::now() - stopped).count(),
                 status_kib("VmRSS") / 1024, status_kib("Threads"), blocks->load(), loads->load(),
                 status_kib("VmHWM") / 1024);
  }
  std::fprintf(figures, "load at the end %s\n", load_average().c_str());
  std::fclose(figures);
  if (smoke) std::filesystem::remove(model);
  return 0;
}
