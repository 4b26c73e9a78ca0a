/*
 * Lists and records microphones and captures played sound through a PulseAudio server. Each
 * microphone call opens its own context, while the loopback keeps the one from
 * open_default_endpoint, which initialize needs before start can work. Loopback samples go from
 * the stream's callback into `arrived`, from there to `gathered` when next_packet_size polls, and
 * out through get_buffer as a pointer that release_buffer ends. The mutex guards only what the
 * callbacks touch; the rest belongs to the capture thread.
 */
#include "audio/pulse/audio_pulse.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/pulse_record_stream.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kFragment = 10ms;
// What the server keeps for us while our process is starved of CPU.
constexpr auto kLoopbackBuffer = 2000ms;

// Compares exact names in a freshly read list, so a source that has gone since it was listed gives
// an error.
Result<PulseSourceInfo> find_source(PulseContext& context, const std::string& name) {
  TRY_ASSIGN(std::vector<PulseSourceInfo> sources, context.sources());
  auto it = std::find_if(sources.begin(), sources.end(),
                         [&](const PulseSourceInfo& s) { return s.name == name; });
  if (it == sources.end()) return err("Failed to find the PulseAudio source: No such entity");
  return std::move(*it);
}

// The source's name serves as the device id by which later calls find it again; the description is
// only for display.
audio::InputDevice to_device(const PulseSourceInfo& source) {
  return audio::InputDevice{source.name, source.description};
}

class PulseInputStream final : public audio::InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<PulseRecordStream> stream)
      : stream_(std::move(stream)) {}
  Result<void> start() override { return stream_->start(); }

 private:
  // Destroying it closes it; its callbacks go with it.
  std::unique_ptr<PulseRecordStream> stream_;
};

}  // namespace

PulseAudioInput::PulseAudioInput(PulseOptions options) : options_(std::move(options)) {}

Result<std::vector<audio::InputDevice>> PulseAudioInput::input_devices() {
  TRY_ASSIGN(auto context, PulseContext::connect(options_));
  TRY_ASSIGN(std::vector<PulseSourceInfo> sources, context->sources());
  std::vector<audio::InputDevice> devices;
  for (const auto& s : sources) {
    if (!s.monitor) devices.push_back(to_device(s));
  }
  return devices;
}

std::optional<audio::InputDevice> PulseAudioInput::default_input_device() {
  auto context = PulseContext::connect(options_);
  if (!context.ok()) return std::nullopt;
  auto info = (*context)->server_info();
  // No error can be returned here, so a failed query and a server without a default source both
  // count as no microphone.
  if (!info.ok() || info->default_source.empty()) return std::nullopt;
  auto source = find_source(**context, info->default_source);
  // The server names its default without saying whether it is a monitor, hence the lookup above.
  if (!source.ok() || source->monitor) return std::nullopt;
  return to_device(*source);
}

Result<audio::InputConfig> PulseAudioInput::default_input_config(const audio::InputDevice& device) {
  TRY_ASSIGN(auto context, PulseContext::connect(options_));
  TRY_ASSIGN(const PulseSourceInfo source, find_source(*context, device.id));
  return audio::InputConfig{static_cast<uint16_t>(source.spec.channels), source.spec.rate};
}

Result<std::unique_ptr<audio::InputStream>> PulseAudioInput::build_input_stream(
    const audio::InputDevice& device, const audio::InputConfig& config,
    audio::InputDataCallback on_data, audio::InputErrorCallback on_error) {
  // Held here so that a failed build has released them when it returns.
  audio::InputDataCallback data = std::move(on_data);
  audio::InputErrorCallback error = std::move(on_error);
  TRY_ASSIGN(auto context, PulseContext::connect(options_));
  PulseRecordOptions o;
  o.source = device.id;
  o.spec = PulseSampleSpec{config.sample_rate, config.channels};
  o.fragment = kFragment;
  o.stream_name = "Microphone";
  // The stream takes over the context, since nothing else here would keep the connection once this
  // returns.
  TRY_ASSIGN(auto stream,
             PulseRecordStream::open(std::move(context), o, std::move(data), std::move(error)));
  return std::unique_ptr<audio::InputStream>(new PulseInputStream(std::move(stream)));
}

// Lives on the heap behind state_, so the pointer that the stream's callbacks hold keeps its
// value.
struct PulseLoopbackSource::State {
  std::shared_ptr<PulseContext> context;
  PulseSinkInfo sink;
  std::unique_ptr<PulseRecordStream> stream;
  uint32_t channels = 0;
  uint32_t packet_frames = 0;
  // The stream's callbacks move the audio out of the server's buffer as it
  // arrives, on the context's loop thread, so a capture thread that is
  // starved of CPU for a while loses nothing; the poll takes it from here.
  std::mutex mutex;
  std::vector<float> arrived;  // guarded by mutex
  std::string failure;         // guarded by mutex; the stream's error, once failed
  // Packets of 10 ms, as the loopback it stands in for delivers them; the
  // next starts at `head` (moving the rest down per packet would cost a
  // backlog's length each time).
  std::vector<float> gathered;
  // Counted in samples, not frames.
  size_t head = 0;
  // While it is set, `gathered` must not change: the caller holds a pointer into it.
  bool handed_out = false;  // the packet at `head` awaits release

  size_t packet_samples() const { return size_t{packet_frames} * channels; }
  // Includes a packet that is handed out but not yet released.
  size_t waiting() const { return gathered.size() - head; }
};

PulseLoopbackSource::PulseLoopbackSource(PulseOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

// The stream goes before the context it keeps alive.
PulseLoopbackSource::~PulseLoopbackSource() { state_->stream.reset(); }

Result<void> PulseLoopbackSource::open_default_endpoint() {
  TRY_ASSIGN(state_->context, PulseContext::connect(options_));
  // The sink is read once here; a later change of the default is picked up only by another call.
  TRY_ASSIGN(state_->sink, state_->context->default_sink());
  return ok();
}

Result<audio::MixFormat> PulseLoopbackSource::mix_format() {
  if (!state_->context) return err("No output device opened");
  return audio::MixFormat{static_cast<uint16_t>(state_->sink.spec.channels),
                          state_->sink.spec.rate};
}

Result<void> PulseLoopbackSource::initialize(const audio::MixFormat& format) {
  if (!state_->context) return err("No output device opened");
  PulseRecordOptions o;
  o.source = state_->sink.monitor_source;
  o.spec = PulseSampleSpec{format.sample_rate, format.channels};
  o.fragment = kFragment;
  o.buffer = kLoopbackBuffer;
  o.stream_name = "System audio";
  // The callbacks may use this raw pointer because the destructor drops the stream before the
  // State goes.
  State* st = state_.get();
  auto on_data = [st](std::span<const float> samples) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->arrived.insert(st->arrived.end(), samples.begin(), samples.end());
  };
  auto on_error = [st](const std::string& error) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->failure = error;
  };
  TRY_ASSIGN(state_->stream, PulseRecordStream::open(state_->context, o, on_data, on_error));
  state_->channels = std::max<uint32_t>(1, format.channels);
  // 48000 Hz gives 480 frames and 11025 Hz gives 110, rounded down. At least 1, since a packet
  // size of 0 tells the poll's caller that nothing is ready.
  state_->packet_frames = std::max<uint32_t>(
      1, static_cast<uint32_t>(uint64_t{format.sample_rate} * kFragment.count() / 1000));
  return ok();
}

Result<void> PulseLoopbackSource::start() {
  if (!state_->stream) return err("Capture not initialized");
  return state_->stream->start();
}

Result<uint32_t> PulseLoopbackSource::next_packet_size() {
  State& st = *state_;
  if (!st.stream) return err("Capture not initialized");
  // An unreleased packet is offered again before anything is moved, as growing `gathered` could
  // leave the caller's pointer dangling.
  if (st.handed_out) return st.packet_frames;
  // Takes everything that has arrived; never waits for more.
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // The error is not cleared, so later polls report it too, ahead of audio that still waits.
    if (!st.failure.empty()) return err("Failed to read the PulseAudio record stream: " + st.failure);
    // With everything consumed, swapping is cheap however much has arrived, and the callback gets
    // the emptied vector's storage back to fill.
    if (st.head == st.gathered.size()) {
      st.gathered.clear();
      st.head = 0;
      st.gathered.swap(st.arrived);
    } else {
      // Unconsumed samples must stay in front of the new ones. With 960-sample packets, head at
      // 960 of 1000 and 960 arriving, 1000 wait: one packet, with 40 left over.
      st.gathered.insert(st.gathered.end(), st.arrived.begin(), st.arrived.end());
      st.arrived.clear();
    }
  }
  // Less than a whole packet reports 0 and stays for a later poll.
  return st.waiting() >= st.packet_samples() ? st.packet_frames : 0u;
}

Result<audio::LoopbackPacket> PulseLoopbackSource::get_buffer() {
  State& st = *state_;
  if (!st.stream || st.waiting() < st.packet_samples()) return err("No packet ready");
  // Set for a silent packet too, so it must be released like one with data.
  st.handed_out = true;
  const float* first = st.gathered.data() + st.head;
  const bool silent =
      std::all_of(first, first + st.packet_samples(), [](float s) { return s == 0.0f; });
  // The pointer is good until release_buffer; the frame count is given even when there is no data.
  return audio::LoopbackPacket{silent ? nullptr : first, st.packet_frames};
}

// Ignores the count and drops the whole packet. A second release does nothing, so it cannot skip
// audio that was not handed out.
Result<void> PulseLoopbackSource::release_buffer(uint32_t) {
  State& st = *state_;
  if (!st.handed_out) return ok();
  st.handed_out = false;
  st.head += st.packet_samples();
  return ok();
}

Result<void> PulseLoopbackSource::stop() {
  if (!state_->stream) return err("Capture not initialized");
  return state_->stream->stop();
}

// The microphone side is one shared object, while each open_loopback call makes a new source from
// the closure's own copy of the options.
audio::CaptureBackends pulse_capture_backends(PulseOptions options) {
  audio::CaptureBackends backends;
  backends.input = std::make_shared<PulseAudioInput>(options);
  backends.open_loopback = [options]() -> Result<std::unique_ptr<audio::LoopbackSource>> {
    return std::unique_ptr<audio::LoopbackSource>(new PulseLoopbackSource(options));
  };
  return backends;
}

}  // namespace platform
