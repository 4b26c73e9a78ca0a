// TranscriptionWorker: the one transcription thread of a recorder and the
// speech model it keeps loaded. Each recording hands it the receiving end of
// its chunk channel; the worker transcribes the recordings one after the
// other, in the order they were added, so a recording that starts while the
// previous one still drains waits in its own channel instead of loading a
// second model and competing for the same cores.
//
// Thread-safe: every member function may be called from any thread. The
// model is loaded on the worker's thread at the first add (again after a
// failed load) and freed there when the worker is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "audio/audio_chunk.h"
#include "audio/recorder_cells.h"
#include "audio/transcriber.h"
#include "audio/transcription_thread.h"
#include "platform/result.h"

namespace audio {

class TranscriptionWorker {
 public:
  TranscriptionWorker(std::shared_ptr<TranscriptCell> transcript, TranscriberFactory load,
                      TranscriptionOptions options = {});
  TranscriptionWorker(const TranscriptionWorker&) = delete;
  TranscriptionWorker& operator=(const TranscriptionWorker&) = delete;
  // Drops what is still queued untranscribed and joins the thread. Every
  // sender of the recording being transcribed must be gone by then.
  ~TranscriptionWorker();

  // Queues a recording behind those still being transcribed, after loading
  // the model when it is not loaded yet (the start waits for that). The
  // error is the load's, or why the thread could not be started; the
  // receiver is then dropped.
  Result<RecordingId> add_recording(ChunkReceiver receiver);

  // Waits at most `bound` until every block of `recording` (and of those
  // added before it) is in the transcript; true when it is, also for 0.
  bool wait_done(RecordingId recording, std::chrono::steady_clock::duration bound);

 private:
  void run();
  // Loads into `transcriber` on the worker's thread.
  Result<void> load(std::unique_ptr<Transcriber>& transcriber);

  // Constant after construction.
  const std::shared_ptr<TranscriptCell> transcript_;
  const TranscriberFactory load_;
  TranscriptionOptions options_;  // its `cancelled` is the worker's own

  std::atomic<bool> cancelled_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<RecordingId, ChunkReceiver>> queue_;  // guarded by mutex_
  RecordingId added_ = 0;                 // guarded by mutex_
  RecordingId done_ = 0;                  // guarded by mutex_
  bool load_wanted_ = false;              // guarded by mutex_
  std::optional<Result<void>> load_result_;  // guarded by mutex_; of the last load
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;                    // started by the first add, under mutex_
};

}  // namespace audio
