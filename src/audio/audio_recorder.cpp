/*
 * Runs one recording at a time: start_capture opens the microphone, the loopback thread and the
 * level watch into a local Running and moves it into running_ only when everything is up. Both
 * capture sides send into one channel whose receiver went to the worker beforehand. A start and a
 * stop meet in current_: the stop nulls it, and the start, which compares it with its own flag
 * before it commits, then tears down what it opened. Under mutex_ a Running only changes hands;
 * ending it, which joins threads, happens after the lock is released.
 */
#include "audio/audio_recorder.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "audio/debug_copy_notice.h"
#include "audio/silence_watch.h"
#include "audio/system_audio.h"
#include "audio/transcript.h"
#include "audio/transcription_thread.h"
#include "config/config.h"

namespace audio {
namespace {

// Stands in for a missing microphone backend: no devices at all.
class NoAudioInput final : public AudioInput {
 public:
  // An empty list rather than an error: open_microphone passes a list error on as a failed start,
  // while having no device merely leaves the microphone missing, so system audio can still record
  // alone.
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

// The page shows the lag while it lasts, and a debug copy that stopped
// following the transcript.
TranscriptionOptions with_notices(platform::App& app, std::shared_ptr<DebugCopyNotice> notice) {
  TranscriptionOptions options;
  options.on_lag_notice = [&app](long seconds) { app.emit("transcription-lag", seconds); };
  options.on_debug_written = [notice](const Result<void>& written) { notice->written(written); };
  return options;
}

}  // namespace

AudioRecorder::AudioRecorder(platform::App& app, CaptureBackends capture,
                             TranscriberFactory transcriber, const platform::Clock& clock)
    : app_handle_(app),
      capture_(with_defaults(std::move(capture))),
      clock_(clock),
      transcript_(std::make_shared<TranscriptCell>()),
      debug_notice_(std::make_shared<DebugCopyNotice>(
          [&app](const std::string& text) { app.emit("transcript-debug-error", text); })),
      worker_(transcript_, std::move(transcriber), with_notices(app, debug_notice_)) {}

// The capture ends first: the worker's destructor needs every sender gone.
AudioRecorder::~AudioRecorder() { take_running().end(); }

// May run twice, since the destructor calls it again after abandon(). The flag is cleared before
// the join because the loopback thread is told to stop through it. Resetting the watch requests
// its stop and joins it. joinable() matters for a Running that was moved from: its optional still
// holds a thread object, but an empty one, and joining that would throw.
void AudioRecorder::Running::end() {
  if (capture) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->value = false;
  }
  watch.reset();
  streams.clear();  // closing a stream releases its sender
  if (loopback && loopback->joinable()) loopback->join();
  loopback.reset();
  sender.reset();
}

AudioRecorder::Running AudioRecorder::take_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_running_locked();
}

AudioRecorder::Running AudioRecorder::take_running_locked() {
  // A plain move would leave the optionals in running_ engaged, and the next stop would see a
  // sender and report a recording as ended; the exchange puts an empty Running back. While a start
  // is still opening, running_ is empty and only the flag from current_ is returned.
  Running r = std::exchange(running_, Running{});
  r.capture = std::exchange(current_, nullptr);
  return r;
}

Result<void> AudioRecorder::abandon(Running& opened, Result<void> why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ == opened.capture) current_.reset();
    starting_ = false;
  }
  opened.end();
  return why;
}

Result<void> AudioRecorder::start_capture(StartTicket ticket) {
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  Running opened;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked once the start mutex is held, so a start that queued behind another is refused too.
    // With stopped_through_ at 3, tickets 1 to 3 fail and 4 goes on; 0 is exempt.
    if (ticket != 0 && ticket <= stopped_through_) {
      return platform::err(kStoppedBeforeStart);
    }
    if (current_) return platform::ok();
    // Set before the sides open, so a loopback thread that is up captures at
    // once; a stop meanwhile takes it out, which the commit below sees.
    opened.capture = std::make_shared<FlagCell>();
    opened.capture->value = true;
    current_ = opened.capture;
    starting_ = true;
  }
  debug_notice_->new_recording();
  auto [sender, receiver] = make_channel<AudioChunk>();
  opened.sender = sender;

  // The model is loaded before the start can succeed: a recording that
  // cannot transcribe is not reported as healthy.
  auto queued = worker_.add_recording(std::move(receiver));
  if (!queued.ok()) return abandon(opened, std::move(queued).take_error());

  auto watch = std::make_shared<SilenceWatch>(app_handle_, clock_);
  auto mic = open_microphone(app_handle_, *capture_.input,
                             config::load_selected_microphone(app_handle_), sender,
                             [watch] { watch->delivered(CaptureSide::kMicrophone); });
  if (!mic.ok()) return abandon(opened, std::move(mic).take_error());
  opened.streams = std::move(mic->streams);

  // The hook has to run exactly once: get() below blocks until it does, and a second set_value
  // would throw.
  auto ready = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> system_started = ready->get_future();
  LoopbackHooks hooks{[ready](const Result<void>& r) { ready->set_value(r); },
                      [watch] { watch->delivered(CaptureSide::kSystem); }};
  try {
    opened.loopback = std::thread(loopback_thread_body, capture_.open_loopback, sender,
                                  opened.capture, std::ref(app_handle_), std::move(hooks));
  } catch (const std::system_error& e) {
    return abandon(opened,
                   platform::err(std::string("Failed to start system audio thread: ") + e.what()));
  }
  const Result<void> system = system_started.get();
  if (system.ok()) say("✓ System audio capture started (Windows native)");
  // One side is enough: with no microphone but working system audio, or the reverse, the start
  // goes on.
  if (opened.streams.empty() && !system.ok()) {
    return abandon(opened, platform::err("No audio source could be started (microphone: " +
                                         mic->missing + "; system audio: " + system.error() + ")"));
  }
  try {
    opened.watch.emplace([watch](std::stop_token stop) { watch->run(stop); });
  } catch (const std::system_error& e) {
    return abandon(opened,
                   platform::err(std::string("Failed to start the level watch: ") + e.what()));
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still this start's flag means no stop came in between. running_ is empty here, as it must
    // be: moving over a joinable std::thread would terminate the process.
    if (current_ == opened.capture) {
      starting_ = false;
      last_recording_ = *queued;
      running_ = std::move(opened);
      return platform::ok();
    }
  }
  // A stop came while the sides opened; it has answered already.
  return abandon(opened, platform::err(kStoppedBeforeStart));
}

StopResult AudioRecorder::stop_capture(StopAsked asked) {
  Running taken;
  StopResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_through_ = std::max(stopped_through_, asked.through);
    taken = take_running_locked();
    // Read with the take: a start right after it must not lend its number.
    result.last = last_recording_;
    // The sender gets into running_ only by a commit, so a stop that merely cuts off a start, or
    // finds nothing running, leaves this false and skips the transcript.
    result.ended = taken.sender.has_value();
  }
  if (result.ended) {
    result.transcript = asked.transcript ? std::move(asked.transcript) : take_stop_transcript();
    limit_stop_transcript(*transcript_, *result.transcript, result.last);
  }
  taken.end();
  say("Recording stopped.");
  debug_notice_->written(write_transcript_debug_file(*transcript_));
  return result;
}

std::shared_ptr<StopTranscript> AudioRecorder::take_stop_transcript() {
  return open_stop_transcript(transcript_);
}

bool AudioRecorder::wait_transcribed(RecordingId recording,
                                     std::chrono::steady_clock::duration bound) {
  return worker_.wait_done(recording, bound);
}

bool AudioRecorder::is_recording() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both parts count: during a start current_ is set but starting_ is true; after a stop has cut
  // that start off, current_ is null while starting_ stays true until abandon().
  return current_ && !starting_;
}

std::string AudioRecorder::get_transcript() const {
  std::lock_guard<std::mutex> lock(transcript_->mutex);
  return transcript_->text;
}

void AudioRecorder::clear_transcript() { clear_transcript_text(*transcript_); }

}  // namespace audio
