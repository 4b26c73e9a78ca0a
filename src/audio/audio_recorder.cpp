#include "audio/audio_recorder.h"

namespace audio {

AudioRecorder::AudioRecorder(platform::App& app, CaptureBackends capture,
                             TranscriberFactory transcriber)
    : app_handle_(app),
      capture_(std::move(capture)),
      transcriber_(std::move(transcriber)),
      streams_(std::make_unique<StreamsCell>()),
      loopback_thread_(std::make_unique<ThreadCell>()),
      is_recording_(std::make_shared<FlagCell>()),
      transcript_(std::make_shared<TranscriptCell>()),
      chunk_sender_(std::make_unique<SenderCell>()) {}

AudioRecorder::~AudioRecorder() = default;

Result<void> AudioRecorder::start_capture() { return platform::err("Recording is not available yet"); }

void AudioRecorder::stop_capture() {}

bool AudioRecorder::is_recording() const {
  std::lock_guard<std::mutex> lock(is_recording_->mutex);
  return is_recording_->value;
}

std::string AudioRecorder::get_transcript() const {
  std::lock_guard<std::mutex> lock(transcript_->mutex);
  return transcript_->text;
}

void AudioRecorder::clear_transcript() {
  std::lock_guard<std::mutex> lock(transcript_->mutex);
  transcript_->text.clear();
}

}  // namespace audio
