// What other subsystems use of audio: the bodies of the recording, transcript
// and speech-model commands. The transcript bodies take AppState's lock for
// one recorder operation each, the recording bodies only to find the
// recorder; callers must not hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "audio/app_state.h"
#include "audio/speech_model.h"
#include "audio/stop_result.h"
#include "platform/app.h"
#include "platform/result.h"

namespace audio {

using platform::Result;

// Creates the recorder on first use (with the CaptureBackends registered as
// managed state of `app`, none when absent) and starts capture. A stop, or a
// transcript read, meanwhile does not wait for it. `ticket` and StopAsked
// order starts and stops as AudioRecorder's start_capture and stop_capture
// say.
Result<void> start_recording(platform::App& app, AppState& state, StartTicket ticket = 0);
// Stops capture when a recorder exists; creates none. Answers at once: the
// transcription of what was recorded may still be draining. What it ended;
// {0, false} without a recorder.
StopResult stop_recording(AppState& state, StopAsked asked = {});
// The transcript as it is now, for a Stop just asked; null while there is
// no recorder.
std::shared_ptr<StopTranscript> take_stop_transcript(AppState& state);
// What `stop` holds so far.
std::string stop_transcript_text(StopTranscript& stop);
// Waits at most `bound` until every block of `recording` and of those before
// it is in the transcript and the debug file; true when it is (at once for
// 0 or without a recorder).
bool wait_transcribed(AppState& state, uint64_t recording, std::chrono::milliseconds bound);
// False while there is no recorder.
bool is_recording(AppState& state);

// The transcript; "" while there is no recorder.
std::string get_transcript(AppState& state);
// Empties the transcript (when a recorder exists) and then an existing debug
// file; the error is the path's or the file system's text.
Result<void> clear_transcript(AppState& state);
// "opened", or "no transcript recorded" when there is no debug file.
Result<std::string> open_transcript_debug();

}  // namespace audio
