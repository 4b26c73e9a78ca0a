// The speech model behind Transcriber: whisper.cpp with the parameters the
// transcription thread uses. Includes whisper.h, so only src/audio, its
// tests and its benchmarks include this header.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <whisper.h>

#include "audio/transcriber.h"
#include "platform/result.h"

namespace audio {

struct WhisperContextFree {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using WhisperContext = std::unique_ptr<whisper_context, WhisperContextFree>;

struct WhisperStateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using WhisperState = std::unique_ptr<whisper_state, WhisperStateFree>;

// GPU off, flash attention on (the encoder's attention over its 30 s window
// costs about half as much with it), no DTW timestamps. Every field is set:
// whisper.cpp's own defaults turn the GPU on.
whisper_context_params transcription_context_params();
// Greedy with one candidate, English, blank and non-speech suppression on,
// one thread per physical core the process may run on, at most 4; the rest
// as the greedy defaults of the original library (set explicitly:
// whisper.cpp's defaults have drifted).
whisper_full_params transcription_params();

// Makes whisper.cpp's CPU code available, once per process. In a build with
// one module per x86-64 feature level this loads the best module the CPU
// runs, from the folder of the loaded ggml library (never the current
// folder); a static build has nothing to load.
Result<void> load_speech_backends();

// Loads a model file (load_speech_backends first); the error is
// "Failed to create a new whisper context." or load_speech_backends' error.
Result<WhisperContext> load_whisper_model(const std::filesystem::path& path);

// One run over `samples` on `state`, which a run resets, so one state serves
// every block of a context (a fresh one per block costs 64-330 ms and its
// page faults): the segments' texts (invalid UTF-8 ones skipped) joined by
// single spaces, untrimmed. Prints the "[TAG] Transcribed: " line when the
// text is not blank.
Result<std::string> transcribe_chunk(whisper_context* ctx, whisper_state* state,
                                     const whisper_full_params& params,
                                     std::span<const float> samples, std::string_view tag);

// The Transcriber over a loaded model: one state for all its blocks, `params`
// for every run (tests and benchmarks bound the decode of random weights).
std::unique_ptr<Transcriber> make_whisper_transcriber(WhisperContext ctx,
                                                      const whisper_full_params& params);

// The transcription thread's model: checks that `model` exists, is a
// regular file (a FIFO or a device is refused, not read) and is a whole
// model (check_whole_model; a refused one fails as a file whisper.cpp cannot
// load, its reason on standard error) and loads it, writing the CRITICAL lines to standard error on failure; the error text is
// what the start of the recording reports.
Result<std::unique_ptr<Transcriber>> load_whisper_transcriber(const std::filesystem::path& model);

// load_whisper_transcriber at model_path(), for the recorder.
TranscriberFactory whisper_transcriber_factory();

}  // namespace audio
