// The transcription of one recording (run by TranscriptionWorker on its
// thread): gathers the chunks of each source into 3-second blocks,
// transcribes each block and appends its text to the transcript with the
// source's tag. It ends when the channel closes, after transcribing any
// remainder of at least one second.
//
// Silent blocks are not transcribed (whisper makes nothing of them, or the
// phantom texts the transcript drops). Nothing is ever dropped for being
// late: when transcription is slower than the audio, the queue grows and a
// line says how far behind the transcript is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "audio/audio_chunk.h"
#include "audio/recorder_cells.h"
#include "audio/transcriber.h"
#include "platform/result.h"

namespace audio {

inline constexpr size_t kBlockSamples = 48000;      // 3 s at 16 kHz
inline constexpr size_t kRemainderSamples = 16000;  // 1 s: shorter tails are dropped at the end
// A block whose peak stays under -50 dBFS is silence.
inline constexpr float kSilencePeak = 0.0031623f;
// A lag line for every 10 s the lag grows by.
inline constexpr std::chrono::seconds kLagStep{10};
// From this lag on, the user is told how far behind the transcript is.
inline constexpr std::chrono::seconds kLagNotice{5};

struct TranscriptionOptions {
  // The clock lags are measured on; chunks carry steady_clock stamps.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Blocks whose peak magnitude stays below this are skipped; 0 skips none.
  float silence_peak = kSilencePeak;
  // Called after every block, transcribed or skipped, with how far the
  // transcript then trails that block's audio (benchmarks watch it).
  std::function<void(std::chrono::steady_clock::duration lag)> on_block;
  // The lag the user is shown, in whole seconds, each time it changes while
  // it is kLagNotice or more; 0 once when it falls below again or the
  // recording's transcription ends with it shown.
  std::function<void(long seconds)> on_lag_notice;
  // Once true, the blocks still to come are dropped untranscribed (the
  // program is ending).
  std::function<bool()> cancelled;
  // The outcome of each rewrite of the debug file after an append.
  std::function<void(const platform::Result<void>&)> on_debug_written;
};

// The receive loop on the calling thread, until the channel closes. The
// blocks are `recording`'s, for the Stop transcripts that cover it.
void run_transcription(ChunkReceiver& receiver, TranscriptCell& transcript,
                       Transcriber& transcriber, const TranscriptionOptions& options = {},
                       RecordingId recording = 0);

// Whether the text is only the word "you", once or repeated, in any case and
// with any punctuation between.
bool is_phantom_you(std::string_view text);

}  // namespace audio
