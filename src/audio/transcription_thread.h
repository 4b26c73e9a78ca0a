// The transcription thread of one recording: gathers the chunks of each
// source into 3-second blocks, transcribes each block and appends its text
// to the transcript with the source's tag. It ends when the channel closes,
// after transcribing any remainder of at least one second.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "audio/audio_chunk.h"
#include "audio/recorder_cells.h"
#include "audio/transcriber.h"
#include "platform/result.h"

namespace audio {

inline constexpr size_t kBlockSamples = 48000;      // 3 s at 16 kHz
inline constexpr size_t kRemainderSamples = 16000;  // 1 s: shorter tails are dropped at the end

// Starts the detached thread, which loads the model with `load` first; returns
// once the model is loaded, with the load's error when it failed (the thread
// has then ended). The thread keeps `transcript` and the model to its end.
Result<void> start_transcription_thread(ChunkReceiver receiver,
                                        std::shared_ptr<TranscriptCell> transcript,
                                        const TranscriberFactory& load);

// The receive loop on the calling thread, until the channel closes.
void run_transcription(ChunkReceiver& receiver, TranscriptCell& transcript,
                       Transcriber& transcriber);

// Whether the text is only the word "you", once or repeated, in any case and
// with any punctuation between.
bool is_phantom_you(std::string_view text);

}  // namespace audio
