#include "audio/transcription_thread.h"

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/text.h"
#include "audio/transcript.h"
#include "platform/unicode.h"

namespace audio {
namespace {

// Transcribes one block and appends its text; a failed run drops the block.
void transcribe_block(std::vector<float>& buffer, const char* tag, TranscriptCell& transcript,
                      Transcriber& transcriber) {
  auto text = transcriber.transcribe(buffer, tag);
  buffer.clear();
  if (!text.ok()) return;
  const std::string trimmed(platform::unicode::trim(*text));
  if (trimmed.empty()) return;
  if (is_phantom_you(trimmed)) {
    std::printf("[%s] Ignored phantom 'you' sequence.\n", tag);
    std::fflush(stdout);
    return;
  }
  append_transcript(transcript, trimmed, tag);
  write_transcript_debug_file(transcript);
}

}  // namespace

void run_transcription(ChunkReceiver& receiver, TranscriptCell& transcript,
                       Transcriber& transcriber) {
  std::vector<float> mic;
  std::vector<float> system;
  while (auto chunk = receiver.receive()) {
    std::vector<float>* buffer = nullptr;
    const char* tag = nullptr;
    if (chunk->label == kSystemLabel) {
      buffer = &system;
      tag = "SYSTEM";
    } else if (chunk->label == kMicrophoneLabel) {
      buffer = &mic;
      tag = "MIC";
    } else {
      continue;
    }
    buffer->insert(buffer->end(), chunk->samples.begin(), chunk->samples.end());
    if (buffer->size() >= kBlockSamples) transcribe_block(*buffer, tag, transcript, transcriber);
  }
  // The last words of a recording: a tail of a second or more is kept.
  if (mic.size() >= kRemainderSamples) transcribe_block(mic, "MIC", transcript, transcriber);
  if (system.size() >= kRemainderSamples) {
    transcribe_block(system, "SYSTEM", transcript, transcriber);
  }
  std::printf("Transcription thread has finished.\n");
  std::fflush(stdout);
}

Result<void> start_transcription_thread(ChunkReceiver receiver,
                                        std::shared_ptr<TranscriptCell> transcript,
                                        const TranscriberFactory& load) {
  auto loaded = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> outcome = loaded->get_future();
  try {
    std::thread thread([receiver = std::move(receiver), transcript = std::move(transcript), load,
                        loaded]() mutable {
      bool reported = false;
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
        run_transcription(receiver, *transcript, **transcriber);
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
