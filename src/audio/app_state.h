// AppState: the one piece of managed state of the process. Its mutex guards
// the recorder pointer, which stays empty until the first recording starts
// and is then kept until exit. A start or stop copies the pointer and runs
// without the mutex, so nothing waits behind a start that opens devices.
//
// Lock order: AppState::recorder_mutex before any of the recorder's own locks;
// no code takes it while holding one of those, and the recorder's threads
// never take it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace audio {

class AudioRecorder;

struct AppState {
  AppState();
  ~AppState();

  std::mutex recorder_mutex;
  std::shared_ptr<AudioRecorder> recorder;  // guarded by recorder_mutex
  // The highest start ticket a stop named while there was no recorder to
  // tell (see AudioRecorder::stop_capture). Guarded by recorder_mutex.
  uint64_t stopped_through = 0;
};

}  // namespace audio
