// The program's transcription parameters with the decode bounded, for the
// random-weight test models, which never end a decode by themselves.
#pragma once

#include "audio/whisper_transcriber.h"

namespace testmodels {

inline whisper_full_params bounded_decode(int max_tokens) {
  whisper_full_params p = audio::transcription_params();
  p.max_tokens = max_tokens;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.print_timestamps = false;
  return p;
}

}  // namespace testmodels
