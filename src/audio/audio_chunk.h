// AudioChunk: one block of audio on its way from a capture side to the
// transcription thread, and the channel that carries it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "audio/chunk_channel.h"

namespace audio {

// The two labels the transcription thread keys its buffers on.
inline constexpr const char* kMicrophoneLabel = "microphone";
inline constexpr const char* kSystemLabel = "system";

struct AudioChunk {
  std::vector<float> samples;  // mono, 16,000 samples per second; may be empty
  std::string label;           // kMicrophoneLabel or kSystemLabel
  // When the capture side delivered it: a clear drops audio from before it,
  // and the transcription thread's lag is measured from it.
  std::chrono::steady_clock::time_point captured = std::chrono::steady_clock::now();
};

using ChunkSender = Sender<AudioChunk>;
using ChunkReceiver = Receiver<AudioChunk>;

}  // namespace audio
