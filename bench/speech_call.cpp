/*
 * Plays a synthetic two-sided call into the recorder at real-time pace, then runs whisper_full
 * directly on the same blocks and prints both sets of times. The feed loop notes when each block's
 * last chunk went out, while a transcriber wrapped around the recorder's own one logs when each
 * block was worked on and copies its samples. The two records meet only in the final table, where
 * they are paired per side by order, not by an identifier. The log is therefore emptied only after
 * the wait for the transcripts, and the bare run starts once the recorder is gone.
 */
#include "speech_call.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_recorder.h"
#include "audio/signal.h"
#include "audio/transcription_thread.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_events.h"
#include "process_figures.h"
#include "speech_runs.h"

namespace speechbench {
namespace {

using bench::load_average;
using bench::speech_sample;

// A block as the recorder's transcriber got it, on the call's clock.
struct Handed {
  std::string tag;
  // Seconds since HandedLog::start, the same zero as the times in Fed, so the two can be
  // subtracted.
  double began = 0, ended = 0;
  std::vector<float> samples;
};

struct HandedLog {
  std::mutex mutex;
  Clock::time_point start;
  std::vector<Handed> blocks;  // guarded by mutex
  int worker_nice = 0;         // guarded by mutex
};

// Times each block inside the recorder's own transcriber, and keeps a copy
// for the bare call after the call.
class Watched final : public audio::Transcriber {
 public:
  Watched(std::unique_ptr<audio::Transcriber> inner, std::shared_ptr<HandedLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  platform::Result<std::string> transcribe(std::span<const float> s,
                                           std::string_view tag) override {
    const auto began = Clock::now();
    auto text = inner_->transcribe(s, tag);
    const auto ended = Clock::now();
    // Taken only after both clock readings, so neither waiting for the lock nor copying the
    // samples counts as transcription time. The nice value is read here because this is the thread
    // that did the work.
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->worker_nice = own_nice();
    log_->blocks.push_back({std::string(tag),
                            std::chrono::duration<double>(began - log_->start).count(),
                            std::chrono::duration<double>(ended - log_->start).count(),
                            std::vector<float>(s.begin(), s.end())});
    return text;
  }

 private:
  std::unique_ptr<audio::Transcriber> inner_;
  std::shared_ptr<HandedLog> log_;
};

// When each side's blocks were complete, as the feed sent them.
struct Fed {
  std::vector<double> mic;     // microphone blocks with speech in them
  size_t mic_silent = 0;       // microphone blocks of noise floor only
  std::vector<double> system;  // the loopback sends only what it plays
  double end = 0;
};

}  // namespace

bool Talk::in(const std::vector<std::pair<double, double>>& turns, double t) {
  for (const auto& [a, b] : turns) {
    if (t >= a && t < b) return true;
  }
  return false;
}

Talk Talk::both(double seconds) {
  return {"both sides talk the whole call", {{0, seconds}}, {{0, seconds}}};
}

Talk Talk::turns(double seconds) {
  Talk s{"the sides take turns (4-12 s, 1 s pauses)", {}, {}};
  // The fixed seed gives the same turns on every run, so results can be compared.
  uint32_t seed = 12345;
  double t = 1.0;
  bool mic_turn = true;
  while (t < seconds) {
    seed = seed * 1103515245u + 12345u;
    // The remainder is 0 to 8, so a turn lasts 4 to 12 s. The first step gives 54236 in the upper
    // bits, remainder 2: the microphone talks from 1 s to 7 s and the loopback starts at 8 s.
    const double length = 4.0 + (seed >> 16) % 9;
    (mic_turn ? s.mic : s.system).emplace_back(t, std::min(seconds, t + length));
    t += length + 1.0;
    mic_turn = !mic_turn;
  }
  return s;
}

void run_call(const CallSettings& settings, whisper_context* bare, const Talk& talk) {
  const double seconds = settings.seconds;
  const int threads = settings.threads;
  auto log = std::make_shared<HandedLog>();
  auto factory = [&]() -> platform::Result<std::unique_ptr<audio::Transcriber>> {
    auto inner = bounded_factory(settings.model, settings.threads)();
    if (!inner.ok()) return std::move(inner).take_error();
    return std::unique_ptr<audio::Transcriber>(std::make_unique<Watched>(std::move(*inner), log));
  };
  auto mic = std::make_shared<fakes::FakeAudioInput>();
  mic->default_device = fakes::device("bench", "Bench microphone");
  mic->config = {1, audio::kTranscriptionRate};
  auto loopback = std::make_shared<fakes::FakeLoopbackSource::Script>();
  loopback->format = {1, audio::kTranscriptionRate};
  audio::CaptureBackends sides{
      mic, [loopback]() -> platform::Result<std::unique_ptr<audio::LoopbackSource>> {
        return std::unique_ptr<audio::LoopbackSource>(
            std::make_unique<fakes::FakeLoopbackSource>(loopback));
      }};
  fakes::FakeEvents events;
  platform::App app("com.halvix.bench", events);

  Fed fed;
  std::string lines;
  double drain = 0;
  const std::string load_before = load_average();
  {
    // Declared before the recorder, so the redirect is in place before the recorder can print.
    // After an explicit take the destructor's own take does nothing.
    CapturedStdout out;
    audio::AudioRecorder recorder(app, sides, factory);
    if (auto started = recorder.start_capture(); !started.ok()) {
      lines = out.take();
      std::fprintf(stderr, "the recording did not start: %s\n", started.error().c_str());
      return;
    }
    // The microphone sends its noise floor (-66 dBFS) in pauses; the
    // loopback sends nothing in digital silence.
    const int steps = static_cast<int>(settings.seconds * 100);
    size_t mic_chunks = 0, system_chunks = 0;
    float mic_peak = 0;
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      // Zero is set after the recorder has started, so its start-up time is not counted as lag.
      // The lock is the one Watched holds when it reads the value.
      log->start = Clock::now();
    }
    for (int k = 0; k < steps; ++k) {
      // Each deadline is counted from the start, not from the previous chunk, so delays don't add
      // up: a late step is followed by steps that don't sleep until the feed has caught up.
      std::this_thread::sleep_until(log->start + std::chrono::milliseconds(10 * k));
      const double t = k / 100.0;
      std::vector<float> m(kChunk), s(kChunk);
      const bool mic_talks = talk.mic_talks(t), system_talks = talk.system_talks(t);
      for (size_t i = 0; i < kChunk; ++i) {
        const size_t n = static_cast<size_t>(k) * kChunk + i;
        m[i] = mic_talks ? speech_sample(n) : (n % 2 ? 0.0005f : -0.0005f);
        // The loopback reads the signal 7919 samples further on, about half a second, and at 0.8
        // of the level, so the two sides never carry the same block.
        s[i] = speech_sample(n + 7919) * 0.8f;
        mic_peak = std::max(mic_peak, std::fabs(m[i]));
      }
      mic->log->deliver(m);
      if (system_talks) {
        std::lock_guard<std::mutex> lock(loopback->mutex);
        loopback->packets.push_back(std::move(s));
      }
      const double sent = seconds_since(log->start);
      // Counts chunks to tell when a block is full: a block of 48000 samples would take 300 chunks
      // of 160. The block size must be a multiple of kChunk, or these times drift away from the
      // real block ends.
      if (++mic_chunks % (audio::kBlockSamples / kChunk) == 0) {
        // Only blocks that reach the threshold get a ready time. The pairing in the table relies
        // on the recorder skipping the same blocks; one difference would shift every later
        // microphone row.
        if (mic_peak >= audio::kSilencePeak) {
          fed.mic.push_back(sent);
        } else {
          ++fed.mic_silent;
        }
        mic_peak = 0;
      }
      // Counts only chunks that were sent, so a loopback block may begin in one turn and be
      // completed in a later one.
      if (system_talks && ++system_chunks % (audio::kBlockSamples / kChunk) == 0) {
        fed.system.push_back(sent);
      }
    }
    fed.end = seconds_since(log->start);
    // The loopback thread takes what is queued every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const audio::RecordingId recording = recorder.stop_capture().last;
    const auto stopped = Clock::now();
    recorder.wait_transcribed(recording, std::chrono::hours(1));
    drain = seconds_since(stopped);
    // Taken after the wait, so the lines printed while the queue drained are included.
    lines = out.take();
  }

  // The bare call on the same blocks, at the worker's priority.
  std::vector<Handed> blocks;
  int worker_nice = 0;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    blocks = std::move(log->blocks);
    worker_nice = log->worker_nice;
  }
  std::vector<double> bare_times(blocks.size(), 0.0);
  int anchor_nice = 0;
  // The nice value is set per thread, so a thread of its own keeps the caller's priority
  // unchanged. It is raised before the warm-up, which is the first whisper run here.
  std::thread anchor([&] {
    if (settings.worker_priority) at_worker_priority();
    anchor_nice = own_nice();
    const whisper_full_params p = bounded(settings.threads);
    auto run = [&](const std::vector<float>& samples) {
      (void)whisper_full(bare, p, samples.data(), static_cast<int>(samples.size()));
    };
    if (!blocks.empty()) run(blocks.front().samples);  // warm-up
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto t = Clock::now();
      run(blocks[i].samples);
      bare_times[i] = seconds_since(t);
    }
  });
  anchor.join();

  std::printf(
      "call of %.0f s through the recorder, %s; %d threads, the worker at nice %d, the "
      "bare call at nice %d (load average %s before, %s after):\n",
      seconds, talk.name, threads, worker_nice, anchor_nice, load_before.c_str(),
      load_average().c_str());
  std::printf("  %-7s %9s %9s %9s %7s\n", "block", "complete", "ours", "bare", "lag");
  size_t mic_next = 0, system_next = 0;
  std::vector<double> ours;
  double max_lag = 0, last_lag = 0;
  size_t tails = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Handed& b = blocks[i];
    const bool is_mic = b.tag == "MIC";
    const std::vector<double>& side = is_mic ? fed.mic : fed.system;
    // A separate position for each side, since blocks of both sides are mixed in the log but each
    // side's own order is kept.
    size_t& next = is_mic ? mic_next : system_next;
    // A block past the fed ones is a tail the stop flushed: ready at the end.
    const bool tail = next >= side.size();
    const double ready = tail ? fed.end : side[next++];
    // Covers the wait in the queue as well as the work: a block ready at 3.0 s, begun at 3.5 s and
    // ended at 4.4 s has a lag of 1.4 s, though it took 0.9 s.
    const double lag = b.ended - ready;
    ours.push_back(b.ended - b.began);
    if (tail) {
      ++tails;
    } else {
      max_lag = std::max(max_lag, lag);
      last_lag = lag;
    }
    std::printf("  %-7s %7.1f s %7.2f s %7.2f s %5.1f s%s\n", b.tag.c_str(), ready, ours.back(),
                bare_times[i], lag, tail ? "  (a tail the stop flushed)" : "");
  }
  // Tails count in both sums. With 45 s of work in a 60 s call the factor is 0.75 and it keeps up;
  // against 36 s for the bare runs the ratio is 1.250.
  const double ours_busy = sum(ours), bare_busy = sum(bare_times);
  std::printf(
      "  blocks transcribed %zu (%zu tails at the stop); silent microphone blocks skipped "
      "%zu\n",
      blocks.size(), tails, fed.mic_silent);
  std::printf(
      "  real-time factor %.2f (transcribing %.1f s of the %.0f s): %s; the bare "
      "whisper_full on the same blocks %.2f (%.1f s); ours %.3fx the bare\n",
      ours_busy / seconds, ours_busy, seconds, ours_busy <= seconds ? "keeps up" : "falls behind",
      bare_busy / seconds, bare_busy, bare_busy > 0 ? ours_busy / bare_busy : 0.0);
  std::printf(
      "  lag max %.1f s, of the call's last block %.1f s; the last text came %.1f s after "
      "the stop\n",
      max_lag, last_lag, drain);
  std::printf("  the recorder's own lines (but the transcribed texts):\n");
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Transcribed:") == std::string::npos) std::printf("    %s\n", line.c_str());
  }
}

}  // namespace speechbench
