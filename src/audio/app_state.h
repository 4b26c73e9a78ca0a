// AppState: the one piece of managed state of the process. Its mutex guards
// the recorder, which stays empty until the first recording starts and is
// then kept until exit.
//
// Lock order: AppState::recorder_mutex before any of the recorder's own locks;
// no code takes it while holding one of those, and the recorder's threads
// never take it.
#pragma once

#include <memory>
#include <mutex>

namespace audio {

class AudioRecorder;

struct AppState {
  AppState();
  ~AppState();

  std::mutex recorder_mutex;
  std::unique_ptr<AudioRecorder> recorder;  // guarded by recorder_mutex
};

}  // namespace audio
