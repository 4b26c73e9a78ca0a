// Writes speech-model files in whisper.cpp's ggml format with random
// weights, for tests and benchmarks: no model is downloaded or committed.
// Random weights never end a decode by themselves, so callers bound the
// decode (support/bounded_decode.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace testmodels {

struct WhisperShape {
  int32_t n_vocab = 51864;  // English-only vocabulary size
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 32;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 1;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 32;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 1;  // 2 is known to misbehave: avoid it
  int32_t n_mels = 80;
};

// A few MB; one whisper_full takes tens of milliseconds.
WhisperShape tiny_shape();
// Exactly base.en's shapes (about 148 MB): the real model's compute cost.
WhisperShape base_en_shape();

// Writes the model (f16 weights from `seed`) to a temporary name beside
// `path` and renames it into place, so concurrent writers of the same file
// never expose half a file.
platform::Result<void> write_whisper_model(const std::filesystem::path& path,
                                           const WhisperShape& shape, uint32_t seed = 1);

}  // namespace testmodels
