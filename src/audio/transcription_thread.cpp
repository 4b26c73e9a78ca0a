#include "audio/transcription_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/signal.h"
#include "audio/text.h"
#include "audio/transcript.h"
#include "platform/unicode.h"

namespace audio {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One source's block in the making.
struct Source {
  const char* tag;
  std::vector<float> samples;
  SteadyTime first{};  // capture stamp of the block's first chunk
  SteadyTime last{};   // and of its latest
  size_t silent_blocks = 0;  // the run of skipped blocks going on
  size_t silent_samples = 0;
};

bool is_silent(std::span<const float> samples, float peak) {
  // Written so that NaN samples count as silence.
  return std::none_of(samples.begin(), samples.end(),
                      [peak](float s) { return std::fabs(s) >= peak; });
}

// Diagnostics are lines on standard output, flushed at once.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

class Loop {
 public:
  Loop(TranscriptCell& transcript, Transcriber& transcriber, const TranscriptionOptions& options)
      : transcript_(transcript), transcriber_(transcriber), options_(options) {}

  void add(Source& source, AudioChunk& chunk) {
    latest_ = std::max(latest_, chunk.captured);
    const SteadyTime cleared = cleared_at();
    if (chunk.captured < cleared) return;  // the clear wins
    if (!source.samples.empty() && source.first < cleared) source.samples.clear();
    if (source.samples.empty()) source.first = chunk.captured;
    source.last = chunk.captured;
    source.samples.insert(source.samples.end(), chunk.samples.begin(), chunk.samples.end());
    if (source.samples.size() >= kBlockSamples) block(source);
  }

  // The tail a stop leaves: it was complete when the recording's audio
  // ended. A side that sends nothing in a pause (the loopback) may have
  // captured its own last words long before; that wait is not lag.
  void flush(Source& source) { block(source, latest_); }

  // Transcribes or skips the block and empties it; `ready` is when it was
  // complete.
  void block(Source& source) { block(source, source.last); }
  void block(Source& source, SteadyTime ready) {
    if (options_.silence_peak > 0 && is_silent(source.samples, options_.silence_peak)) {
      ++source.silent_blocks;
      source.silent_samples += source.samples.size();
    } else {
      end_silent_run(source);
      transcribe(source);
    }
    source.samples.clear();
    report_lag(ready);
  }

  void end_silent_run(Source& source) {
    if (source.silent_blocks == 0) return;
    say("[%s] Skipped %zu silent block%s (%.1f s of audio).\n", source.tag, source.silent_blocks,
        source.silent_blocks == 1 ? "" : "s",
        static_cast<double>(source.silent_samples) / kTranscriptionRate);
    source.silent_blocks = 0;
    source.silent_samples = 0;
  }

 private:
  SteadyTime cleared_at() {
    std::lock_guard<std::mutex> lock(transcript_.mutex);
    return transcript_.cleared;
  }

  // A failed run drops the block.
  void transcribe(Source& source) {
    auto text = transcriber_.transcribe(source.samples, source.tag);
    if (!text.ok()) return;
    const std::string trimmed(platform::unicode::trim(*text));
    if (trimmed.empty()) return;
    if (is_phantom_you(trimmed)) {
      say("[%s] Ignored phantom 'you' sequence.\n", source.tag);
      return;
    }
    if (append_transcript_captured_at(transcript_, trimmed, source.tag, source.first)) {
      write_transcript_debug_file(transcript_);
    }
  }

  // How far the transcript trails the audio, once per kLagStep of growth,
  // and once when it has caught up again.
  void report_lag(SteadyTime captured) {
    const auto lag = options_.now() - captured;
    if (options_.on_block) options_.on_block(lag);
    const long steps = static_cast<long>(lag / kLagStep);
    if (steps > reported_steps_) {
      say("Transcription is %.0f s behind the audio; the audio waits in memory until it is "
          "transcribed.\n",
          std::chrono::duration<double>(lag).count());
      reported_steps_ = steps;
    } else if (steps == 0 && reported_steps_ > 0) {
      say("Transcription has caught up with the audio.\n");
      reported_steps_ = 0;
    }
  }

  TranscriptCell& transcript_;
  Transcriber& transcriber_;
  const TranscriptionOptions& options_;
  long reported_steps_ = 0;
  SteadyTime latest_{};  // the newest capture stamp received
};

// Lower priority for the calling thread and the compute threads it starts
// (Linux threads inherit their creator's nice value).
void lower_own_priority() {
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(19, nice + 10));
}

}  // namespace

void run_transcription(ChunkReceiver& receiver, TranscriptCell& transcript,
                       Transcriber& transcriber, const TranscriptionOptions& options) {
  Loop loop(transcript, transcriber, options);
  Source mic{"MIC", {}};
  Source system{"SYSTEM", {}};
  while (auto chunk = receiver.receive()) {
    if (chunk->label == kSystemLabel) {
      loop.add(system, *chunk);
    } else if (chunk->label == kMicrophoneLabel) {
      loop.add(mic, *chunk);
    }
  }
  // The last words of a recording: a tail of a second or more is kept.
  if (mic.samples.size() >= kRemainderSamples) loop.flush(mic);
  if (system.samples.size() >= kRemainderSamples) loop.flush(system);
  loop.end_silent_run(mic);
  loop.end_silent_run(system);
  say("Transcription thread has finished.\n");
}

Result<void> start_transcription_thread(ChunkReceiver receiver,
                                        std::shared_ptr<TranscriptCell> transcript,
                                        const TranscriberFactory& load,
                                        TranscriptionOptions options) {
  auto loaded = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> outcome = loaded->get_future();
  try {
    std::thread thread([receiver = std::move(receiver), transcript = std::move(transcript), load,
                        loaded, options = std::move(options)]() mutable {
      bool reported = false;
      lower_own_priority();
      try {
        auto transcriber = load ? load() : Result<std::unique_ptr<Transcriber>>(
                                               platform::err("No speech model loader"));
        if (!transcriber.ok()) {
          reported = true;
          loaded->set_value(std::move(transcriber).take_error());
          return;
        }
        std::printf("Transcription thread is running and waiting for audio.\n");
        std::fflush(stdout);
        reported = true;
        loaded->set_value(platform::ok());
        run_transcription(receiver, *transcript, **transcriber, options);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Transcription thread failed: %s\n", e.what());
        if (!reported) loaded->set_value(platform::err(std::string("Transcription thread failed: ") + e.what()));
      } catch (...) {
        std::fprintf(stderr, "Transcription thread failed\n");
        if (!reported) loaded->set_value(platform::err("Transcription thread failed"));
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return platform::err(std::string("Failed to start transcription thread: ") + e.what());
  }
  return outcome.get();
}

bool is_phantom_you(std::string_view text) {
  const std::string lowered = platform::unicode::to_lower(platform::unicode::trim(text));
  if (lowered.empty()) return false;
  bool any = false;
  std::string piece;
  auto flush = [&]() -> bool {
    if (piece.empty()) return true;
    any = true;
    const bool you = piece == "you";
    piece.clear();
    return you;
  };
  size_t pos = 0;
  while (pos < lowered.size()) {
    const size_t start = pos;
    const char32_t c = platform::unicode::next_code_point(lowered, pos);
    if (platform::unicode::is_alphabetic(c) || is_numeric(c)) {
      piece.append(lowered, start, pos - start);
    } else if (!flush()) {
      return false;
    }
  }
  return flush() && any;
}

}  // namespace audio
