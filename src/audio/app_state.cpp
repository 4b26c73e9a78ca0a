/*
 * Defines AppState's special members where AudioRecorder is a complete type.
 */
#include "audio/app_state.h"

#include "audio/audio_recorder.h"

namespace audio {

AppState::AppState() = default;
AppState::~AppState() = default;

}  // namespace audio
