/*
 * Connects the recording and transcript commands to the recorder held in AppState. Calls that may
 * take long copy the shared pointer under the mutex and work on the copy, which also keeps the
 * recorder alive; short ones hold the mutex throughout. Without a recorder, the calls that need
 * one return an empty or neutral result.
 */
#include "audio/audio.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "audio/audio_recorder.h"
#include "audio/transcript.h"
#include "audio/whisper_transcriber.h"
#include "platform/opener.h"

namespace audio {

Result<void> start_recording(platform::App& app, AppState& state, StartTicket ticket) {
  std::shared_ptr<AudioRecorder> recorder;
  {
    std::lock_guard<std::mutex> lock(state.recorder_mutex);
    // Refuses a start whose stop arrived first. With stopped_through at 5, tickets 1 to 5 are
    // refused and 6 goes ahead; ticket 0 takes no part in this ordering.
    if (ticket != 0 && ticket <= state.stopped_through) {
      return platform::err(kStoppedBeforeStart);
    }
    // Tested and created under one lock, so two simultaneous first starts share a single recorder.
    if (!state.recorder) {
      const CaptureBackends* registered = app.try_state<CaptureBackends>();
      state.recorder = std::make_shared<AudioRecorder>(
          app, registered ? *registered : CaptureBackends{}, whisper_transcriber_factory());
    }
    recorder = state.recorder;
  }
  return recorder->start_capture(ticket);
}

namespace {

std::shared_ptr<AudioRecorder> recorder_of(AppState& state) {
  std::lock_guard<std::mutex> lock(state.recorder_mutex);
  return state.recorder;
}

}  // namespace

StopResult stop_recording(AppState& state, StopAsked asked) {
  std::shared_ptr<AudioRecorder> recorder;
  {
    std::lock_guard<std::mutex> lock(state.recorder_mutex);
    if (!state.recorder) {
      // The mark only rises: after a stop through 7, a late one through 5 leaves it at 7.
      state.stopped_through = std::max(state.stopped_through, asked.through);
      return StopResult{};
    }
    recorder = state.recorder;
  }
  return recorder->stop_capture(std::move(asked));
}

std::shared_ptr<StopTranscript> take_stop_transcript(AppState& state) {
  std::shared_ptr<AudioRecorder> recorder = recorder_of(state);
  return recorder ? recorder->take_stop_transcript() : nullptr;
}

std::string stop_transcript_text(StopTranscript& stop) {
  std::lock_guard<std::mutex> lock(stop.mutex);
  return stop.text;
}

bool wait_transcribed(AppState& state, uint64_t recording, std::chrono::milliseconds bound) {
  std::shared_ptr<AudioRecorder> recorder = recorder_of(state);
  // Waits on a copy, since holding the mutex for up to `bound` would block the other calls.
  return !recorder || recorder->wait_transcribed(recording, bound);
}

bool is_recording(AppState& state) {
  std::lock_guard<std::mutex> lock(state.recorder_mutex);
  return state.recorder && state.recorder->is_recording();
}

std::string get_transcript(AppState& state) {
  std::lock_guard<std::mutex> lock(state.recorder_mutex);
  return state.recorder ? state.recorder->get_transcript() : std::string();
}

Result<void> clear_transcript(AppState& state) {
  std::lock_guard<std::mutex> lock(state.recorder_mutex);
  // Null stands for no recorder; the call is still made so that a debug file left on disk is
  // emptied.
  return clear_transcript_and_debug_file(state.recorder ? state.recorder->transcript().get()
                                                        : nullptr);
}

Result<std::string> open_transcript_debug() {
  TRY_ASSIGN(const std::filesystem::path path, transcript_debug_path());
  std::error_code ec;
  // The error_code overload does not throw for file-system errors; a failed check reads as no
  // file.
  if (!std::filesystem::exists(path, ec)) return std::string("no transcript recorded");
  if (auto opened = platform::open_with_default_handler(path.string()); !opened.ok()) {
    return platform::err("Failed to open file: " + opened.error());
  }
  return std::string("opened");
}

}  // namespace audio
