#include "audio/audio_recorder.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/system_audio.h"
#include "audio/transcript.h"
#include "audio/transcription_thread.h"
#include "config/config.h"

namespace audio {
namespace {

// Stands in for a missing microphone backend: no devices at all.
class NoAudioInput final : public AudioInput {
 public:
  Result<std::vector<InputDevice>> input_devices() override { return std::vector<InputDevice>{}; }
  std::optional<InputDevice> default_input_device() override { return std::nullopt; }
  Result<InputConfig> default_input_config(const InputDevice&) override {
    return platform::err("no input device");
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice&, const InputConfig&,
                                                          InputDataCallback,
                                                          InputErrorCallback) override {
    return platform::err("no input device");
  }
};

CaptureBackends with_defaults(CaptureBackends capture) {
  if (!capture.input) capture.input = std::make_shared<NoAudioInput>();
  return capture;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

AudioRecorder::AudioRecorder(platform::App& app, CaptureBackends capture,
                             TranscriberFactory transcriber)
    : app_handle_(app),
      capture_(with_defaults(std::move(capture))),
      transcriber_(std::move(transcriber)),
      streams_(std::make_unique<StreamsCell>()),
      loopback_thread_(std::make_unique<ThreadCell>()),
      is_recording_(std::make_shared<FlagCell>()),
      transcript_(std::make_shared<TranscriptCell>()),
      chunk_sender_(std::make_unique<SenderCell>()) {}

AudioRecorder::~AudioRecorder() {
  // Nothing may outlive the recorder but the detached transcription thread,
  // which owns what it uses.
  {
    std::lock_guard<std::mutex> lock(is_recording_->mutex);
    is_recording_->value = false;
  }
  {
    std::lock_guard<std::mutex> lock(chunk_sender_->mutex);
    chunk_sender_->value.reset();
  }
  {
    std::lock_guard<std::mutex> lock(streams_->mutex);
    streams_->value.reset();
  }
  std::lock_guard<std::mutex> lock(loopback_thread_->mutex);
  if (loopback_thread_->value && loopback_thread_->value->joinable()) loopback_thread_->value->join();
}

Result<void> AudioRecorder::start_capture() {
  std::lock_guard<std::mutex> flag_lock(is_recording_->mutex);
  if (is_recording_->value) return platform::ok();

  auto [sender, receiver] = make_channel<AudioChunk>();
  {
    // Replacing an earlier sender lets an earlier transcription thread end.
    std::lock_guard<std::mutex> lock(chunk_sender_->mutex);
    chunk_sender_->value = sender;
  }

  // The model is loaded before the start can succeed: a recording that
  // cannot transcribe is not reported as healthy.
  if (auto started = start_transcription_thread(std::move(receiver), transcript_, transcriber_);
      !started.ok()) {
    std::lock_guard<std::mutex> lock(chunk_sender_->mutex);
    chunk_sender_->value.reset();
    return started;
  }

  TRY_ASSIGN(InputStreams streams,
             open_microphone(app_handle_, *capture_.input, config::load_selected_microphone(app_handle_), sender));

  std::thread loopback;
  try {
    loopback = std::thread(loopback_thread_body, capture_.open_loopback, sender, is_recording_,
                           std::ref(app_handle_));
  } catch (const std::system_error& e) {
    // Undo the start: the streams close here, the sender below.
    streams.clear();
    std::lock_guard<std::mutex> lock(chunk_sender_->mutex);
    chunk_sender_->value.reset();
    return platform::err(std::string("Failed to start system audio thread: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(loopback_thread_->mutex);
    // A replaced handle's thread is left to finish on its own.
    if (loopback_thread_->value && loopback_thread_->value->joinable()) {
      loopback_thread_->value->detach();
    }
    loopback_thread_->value = std::move(loopback);
  }
  say("✓ System audio capture started (Windows native)");
  {
    std::lock_guard<std::mutex> lock(streams_->mutex);
    streams_->value = std::move(streams);
  }
  is_recording_->value = true;
  return platform::ok();
}

void AudioRecorder::stop_capture() {
  {
    std::lock_guard<std::mutex> lock(is_recording_->mutex);
    is_recording_->value = false;
  }
  {
    std::lock_guard<std::mutex> lock(chunk_sender_->mutex);
    chunk_sender_->value.reset();
  }
  {
    std::lock_guard<std::mutex> lock(streams_->mutex);
    streams_->value.reset();  // closing a stream releases its sender
  }
  {
    std::lock_guard<std::mutex> lock(loopback_thread_->mutex);
    if (loopback_thread_->value && loopback_thread_->value->joinable()) {
      loopback_thread_->value->join();
    }
    loopback_thread_->value.reset();
  }
  say("Recording stopped.");
  write_transcript_debug_file(*transcript_);
}

bool AudioRecorder::is_recording() const {
  std::lock_guard<std::mutex> lock(is_recording_->mutex);
  return is_recording_->value;
}

std::string AudioRecorder::get_transcript() const {
  std::lock_guard<std::mutex> lock(transcript_->mutex);
  return transcript_->text;
}

void AudioRecorder::clear_transcript() { clear_transcript_text(*transcript_); }

}  // namespace audio
