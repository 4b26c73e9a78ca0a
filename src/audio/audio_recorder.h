// AudioRecorder: the one object that owns a recording. It starts and stops
// the microphone stream, the loopback thread and the silence watch, hands
// each recording's audio to its one transcription worker (which keeps the
// speech model loaded from the first start on), and holds the cells they
// share.
//
// Thread-safety: every member function may be called from any thread, also
// at once. Starts wait for each other; a stop or a read never waits for a
// start (which may take seconds on a sound server that does not answer):
// a stop during a start ends that start, which then fails. Lock order:
// start_mutex_, then mutex_, then a recording's flag; nothing is opened,
// closed or waited for under mutex_. A loopback thread takes only its
// recording's flag, the transcription worker only the transcript's mutex.
//
// Lifetime: `app` and `clock` are borrowed and must outlive the recorder;
// every thread it starts ends before its destructor returns.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_chunk.h"
#include "audio/capture_backends.h"
#include "audio/debug_copy_notice.h"
#include "audio/microphone.h"
#include "audio/recorder_cells.h"
#include "audio/stop_result.h"
#include "audio/transcriber.h"
#include "audio/transcription_worker.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace audio {

class AudioRecorder {
 public:
  // The worker's lag notices become "transcription-lag" events of `app`
  // (the lag in whole seconds; 0 when it is over); the first failed write of
  // the debug file in a recording a "transcript-debug-error" event (the
  // notice's text) and a line on standard error.
  AudioRecorder(platform::App& app, CaptureBackends capture, TranscriberFactory transcriber,
                const platform::Clock& clock = platform::SystemClock::instance());
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;
  // Stops a running capture first (there is no other shutdown step).
  ~AudioRecorder();

  // Queues the recording with the transcription worker (loading the speech
  // model at the first start), starts the microphone and the loopback
  // thread, and returns once each side has started or failed. Success at
  // once when already recording, and when at
  // least one side records. An error (the flag stays false, nothing stays
  // open) when the model cannot be loaded, the device list cannot be read,
  // the microphone's stream cannot be started, no side started, or a stop
  // came meanwhile. A `ticket` that a stop has already named (see
  // stop_capture) fails the same way: that stop came after this start.
  Result<void> start_capture(StartTicket ticket = 0);
  // Clears the flag, drops the chunk sender, closes the microphone, waits
  // for the loopback thread and rewrites the debug file. Never fails. The
  // transcription of what it ended may still be draining, see
  // wait_transcribed. The starts up to `asked.through` that have not begun
  // yet never will. When it ended a recording, the result's transcript is
  // `asked.transcript` (one taken now when that is null), limited to that
  // recording and the ones before it.
  StopResult stop_capture(StopAsked asked = {});
  // The transcript as it is now, for a Stop just asked (see StopAsked).
  std::shared_ptr<StopTranscript> take_stop_transcript();
  // Waits at most `bound` until every block of `recording` and the ones
  // before it is in the transcript and the debug file; true when it is.
  bool wait_transcribed(RecordingId recording, std::chrono::steady_clock::duration bound);
  // True once a start has succeeded, until the next stop.
  bool is_recording() const;

  std::string get_transcript() const;
  void clear_transcript();
  // The transcript cell, shared with the transcription worker.
  const std::shared_ptr<TranscriptCell>& transcript() const { return transcript_; }

 private:
  // What one recording runs: a start's own until it commits, then the
  // recorder's until a stop takes it out.
  struct Running {
    // The recording's flag, shared with its loopback thread. Each recording
    // has its own, so a thread that a stop waits for is never kept going by
    // a later start.
    std::shared_ptr<FlagCell> capture;
    std::optional<ChunkSender> sender;
    InputStreams streams;
    std::optional<std::thread> loopback;
    std::optional<std::jthread> watch;

    Running() = default;
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;  // only into an ended one
    ~Running() { end(); }
    // Clears the flag, ends the watch, closes the streams and waits for the
    // loopback thread.
    void end();
  };

  // Takes the recording out (also one still starting); the caller ends it.
  // Only a recording that started holds a sender: one still starting keeps
  // its own until it commits.
  Running take_running();
  Running take_running_locked();  // mutex_ held
  // Ends what a start opened; the recorder is then idle.
  Result<void> abandon(Running& opened, Result<void> why);

  // Constant after construction.
  platform::App& app_handle_;
  const CaptureBackends capture_;
  const platform::Clock& clock_;

  std::mutex start_mutex_;  // held over a whole start

  mutable std::mutex mutex_;
  // The flag of the recording that is starting or running; null while idle.
  std::shared_ptr<FlagCell> current_;  // guarded by mutex_
  bool starting_ = false;              // guarded by mutex_
  Running running_;                    // guarded by mutex_; set by a start's commit
  // The last recording that started; a start that a stop ends never counts,
  // so that stop does not wait for the sender the start still holds.
  RecordingId last_recording_ = 0;  // guarded by mutex_
  // The highest ticket a stop has named.
  StartTicket stopped_through_ = 0;  // guarded by mutex_

  std::shared_ptr<TranscriptCell> transcript_;  // shared with the worker
  // Self-synchronised, shared with the worker; rearmed by each start.
  std::shared_ptr<DebugCopyNotice> debug_notice_;
  TranscriptionWorker worker_;  // self-synchronised
};

}  // namespace audio
