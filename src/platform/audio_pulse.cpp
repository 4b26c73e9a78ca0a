/*
 * Implements microphone input and system-audio capture on PulseAudio record streams. The input
 * side connects anew for each query and pushes samples to callbacks. The loopback side is polled:
 * open_default_endpoint(), initialize() and start() come first, in that order, then
 * next_packet_size(), get_buffer() and release_buffer() repeat for each packet. Between polls the
 * samples gather in State, which turns the server's uneven pieces into packets of equal size.
 */
#include "platform/audio_pulse.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/pulse_record_stream.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kFragment = 10ms;
constexpr auto kLoopbackBuffer = 1000ms;

// Looks the name up in a fresh list, so a device that has gone since it was listed gives an error
// here.
Result<PulseSourceInfo> find_source(PulseContext& context, const std::string& name) {
  TRY_ASSIGN(std::vector<PulseSourceInfo> sources, context.sources());
  auto it = std::find_if(sources.begin(), sources.end(),
                         [&](const PulseSourceInfo& s) { return s.name == name; });
  if (it == sources.end()) return err("Failed to find the PulseAudio source: No such entity");
  return std::move(*it);
}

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
    // A monitor source records what an output plays, so it is no microphone.
    if (!s.monitor) devices.push_back(to_device(s));
  }
  return devices;
}

std::optional<audio::InputDevice> PulseAudioInput::default_input_device() {
  auto context = PulseContext::connect(options_);
  if (!context.ok()) return std::nullopt;
  auto info = (*context)->server_info();
  if (!info.ok() || info->default_source.empty()) return std::nullopt;
  auto source = find_source(**context, info->default_source);
  // The server's default source can itself be a monitor; it is then reported as no device, in line
  // with input_devices().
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
  // The stream takes over this connection, so each input stream has one of its own.
  TRY_ASSIGN(auto stream,
             PulseRecordStream::open(std::move(context), o, std::move(data), std::move(error)));
  return std::unique_ptr<audio::InputStream>(new PulseInputStream(std::move(stream)));
}

struct PulseLoopbackSource::State {
  std::shared_ptr<PulseContext> context;
  PulseSinkInfo sink;
  std::unique_ptr<PulseRecordStream> stream;
  uint32_t channels = 0;
  uint32_t packet_frames = 0;
  // The server hands over whatever the monitor posted (often 1-5 ms); the
  // capture gets packets of 10 ms, as the loopback it stands in for does.
  std::vector<float> gathered;
  bool handed_out = false;  // the first packet of `gathered` awaits release

  size_t packet_samples() const { return size_t{packet_frames} * channels; }
};

PulseLoopbackSource::PulseLoopbackSource(PulseOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

// The stream goes before the context it keeps alive.
PulseLoopbackSource::~PulseLoopbackSource() { state_->stream.reset(); }

Result<void> PulseLoopbackSource::open_default_endpoint() {
  TRY_ASSIGN(state_->context, PulseContext::connect(options_));
  // The sink is looked up once; mix_format() and initialize() both work from this copy, so format
  // and monitor belong to the same output.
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
  // No callbacks are given: the samples are fetched by polling in next_packet_size().
  TRY_ASSIGN(state_->stream, PulseRecordStream::open(state_->context, o, nullptr, nullptr));
  // At least one channel and one frame, since with a packet size of 0 an empty buffer would count
  // as a ready packet.
  state_->channels = std::max<uint32_t>(1, format.channels);
  // 48000 Hz gives 480 frames and 11025 Hz gives 110, the fraction being dropped. The 64-bit
  // product cannot overflow.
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
  // Nothing is gathered while a packet is out: growing the vector could move the samples that
  // get_buffer() gave a pointer to.
  if (st.handed_out) return st.packet_frames;
  // Takes everything waiting now; never waits for more.
  for (;;) {
    TRY_ASSIGN(const size_t readable, st.stream->readable_bytes());
    if (readable == 0) break;
    TRY_ASSIGN(PulsePacket piece, st.stream->peek());
    if (piece.bytes == 0) break;
    // A hole is audio the server lost: nothing to pass on.
    st.gathered.insert(st.gathered.end(), piece.samples.begin(), piece.samples.end());
    // Dropped only after the copy above, as the peeked data is good only until then. Holes are
    // dropped too, or the next peek would meet them again.
    auto dropped = st.stream->drop();
    if (!dropped.ok()) return std::move(dropped).take_error();
  }
  // One packet is reported at a time, even when more are gathered; 0 means that less than a whole
  // one is there.
  return st.gathered.size() >= st.packet_samples() ? st.packet_frames : 0u;
}

// Hands out the oldest packet without copying it. The pointer holds until release_buffer(), and a
// second call before that returns the same packet.
Result<audio::LoopbackPacket> PulseLoopbackSource::get_buffer() {
  State& st = *state_;
  if (!st.stream || st.gathered.size() < st.packet_samples()) return err("No packet ready");
  st.handed_out = true;
  const auto first = st.gathered.begin();
  const auto last = first + static_cast<long>(st.packet_samples());
  const bool silent = std::all_of(first, last, [](float s) { return s == 0.0f; });
  // A null pointer with a frame count stands for silence, so the caller must check it before
  // reading.
  return audio::LoopbackPacket{silent ? nullptr : st.gathered.data(), st.packet_frames};
}

// Ignores the frame count and always removes one whole packet; without a packet out it does
// nothing.
Result<void> PulseLoopbackSource::release_buffer(uint32_t) {
  State& st = *state_;
  if (!st.handed_out) return ok();
  st.handed_out = false;
  // The remainder moves to the front and starts the next packet: of 1200 samples with packets of
  // 960, 240 stay.
  st.gathered.erase(st.gathered.begin(), st.gathered.begin() + static_cast<long>(st.packet_samples()));
  return ok();
}

Result<void> PulseLoopbackSource::stop() {
  if (!state_->stream) return err("Capture not initialized");
  return state_->stream->stop();
}

audio::CaptureBackends pulse_capture_backends(PulseOptions options) {
  audio::CaptureBackends backends;
  backends.input = std::make_shared<PulseAudioInput>(options);
  // The options are captured by value, so the function can outlive this call. Each call makes a
  // separate source, which connects only when its endpoint is opened.
  backends.open_loopback = [options]() -> Result<std::unique_ptr<audio::LoopbackSource>> {
    return std::unique_ptr<audio::LoopbackSource>(new PulseLoopbackSource(options));
  };
  return backends;
}

}  // namespace platform
