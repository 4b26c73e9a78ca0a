#include "audio/transcription_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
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
  Loop(TranscriptCell& transcript, Transcriber& transcriber, const TranscriptionOptions& options,
       RecordingId recording)
      : transcript_(transcript), transcriber_(transcriber), options_(options),
        recording_(recording) {}

  void add(Source& source, AudioChunk& chunk) {
    latest_ = std::max(latest_, chunk.captured);
    const SteadyTime cleared = unwanted_before(transcript_, recording_);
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
    if (options_.cancelled && options_.cancelled()) {
      source.samples.clear();
      return;
    }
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

  // Tells the user the lag when it changed; 0 takes the notice down.
  void notice_lag(long seconds) {
    // An ending program shows nothing more.
    if (seconds == noticed_ || (options_.cancelled && options_.cancelled())) return;
    noticed_ = seconds;
    if (options_.on_lag_notice) options_.on_lag_notice(seconds);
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
    if (append_transcript_captured_at(transcript_, trimmed, source.tag, source.first,
                                      recording_)) {
      auto written = write_transcript_debug_file(transcript_);
      if (options_.on_debug_written) options_.on_debug_written(written);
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
    notice_lag(lag >= kLagNotice ? std::lround(std::chrono::duration<double>(lag).count()) : 0);
  }

  TranscriptCell& transcript_;
  Transcriber& transcriber_;
  const TranscriptionOptions& options_;
  const RecordingId recording_;
  long reported_steps_ = 0;
  long noticed_ = 0;  // the lag the user was last shown, 0 for none
  SteadyTime latest_{};  // the newest capture stamp received
};

}  // namespace

void run_transcription(ChunkReceiver& receiver, TranscriptCell& transcript,
                       Transcriber& transcriber, const TranscriptionOptions& options,
                       RecordingId recording) {
  Loop loop(transcript, transcriber, options, recording);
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
  loop.notice_lag(0);  // nothing of this recording waits any more
  say("Transcription thread has finished.\n");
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
