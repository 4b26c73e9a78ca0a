// AudioRecorder: the microphone and system-audio recorder.
#pragma once

namespace audio {

class AudioRecorder {};

}  // namespace audio
