// AudioRecorder: the one object that owns a recording. It starts and stops
// the transcription thread, the microphone stream and the loopback thread,
// and holds the cells they share.
//
// Thread-safety: every member function may be called from any thread; the
// commands call them with AppState::recorder_mutex held, so a start and a
// stop never overlap. Lock order: is_recording_ first, then at most one of
// chunk_sender_, loopback_thread_ and streams_. The loopback thread takes
// only is_recording_, the transcription thread only transcript_.
//
// Lifetime: `app` is borrowed and must outlive the recorder and every thread
// it starts (the transcription thread is detached and may run on after a
// stop while it drains its queue).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_chunk.h"
#include "audio/capture_backends.h"
#include "audio/microphone.h"
#include "audio/recorder_cells.h"
#include "audio/transcriber.h"
#include "platform/app.h"
#include "platform/result.h"

namespace audio {

class AudioRecorder {
 public:
  AudioRecorder(platform::App& app, CaptureBackends capture, TranscriberFactory transcriber);
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;
  // Stops a running capture first (there is no other shutdown step).
  ~AudioRecorder();

  // Starts the transcription thread (which loads the speech model), the
  // microphone and the loopback thread. Success at once when already
  // recording. On an error the flag stays false.
  Result<void> start_capture();
  // Clears the flag, drops the chunk sender, closes the microphone, waits
  // for the loopback thread and rewrites the debug file. Never fails.
  void stop_capture();
  bool is_recording() const;

  std::string get_transcript() const;
  void clear_transcript();
  // The transcript cell, shared with the transcription threads.
  const std::shared_ptr<TranscriptCell>& transcript() const { return transcript_; }

 private:
  struct StreamsCell {
    std::mutex mutex;
    std::optional<InputStreams> value;  // guarded by mutex
  };
  struct ThreadCell {
    std::mutex mutex;
    std::optional<std::thread> value;  // guarded by mutex
  };
  struct SenderCell {
    std::mutex mutex;
    std::optional<ChunkSender> value;  // guarded by mutex
  };

  // Constant after construction.
  platform::App& app_handle_;
  const CaptureBackends capture_;
  const TranscriberFactory transcriber_;

  // Shared cells, in the order the lock-order comment above names them.
  std::unique_ptr<StreamsCell> streams_;
  std::unique_ptr<ThreadCell> loopback_thread_;
  std::shared_ptr<FlagCell> is_recording_;
  std::shared_ptr<TranscriptCell> transcript_;
  std::unique_ptr<SenderCell> chunk_sender_;
};

}  // namespace audio
