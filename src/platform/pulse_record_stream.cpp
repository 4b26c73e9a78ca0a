/*
 * Records float samples from a PulseAudio source over a shared context. With a data callback,
 * on_read() gathers what the server sends and deliver() passes it on in whole fragments on the
 * loop's thread; without one, the caller polls readable_bytes(), peek() and drop(). open() leaves
 * the stream paused until start(). The public calls and the callbacks share one Impl under the
 * context's loop lock, and close() detaches the callbacks before it releases the stream.
 */
#include "platform/pulse_record_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/pulse_internal.h"

namespace platform {

// The stream's callbacks hold this object's address, so it stays in one place on the heap while
// the stream exists.
struct PulseRecordStream::Impl {
  // Keeps the loop and context behind `ctx` alive. ~Impl() closes the stream before this reference
  // goes. If it is the last one, the loop is stopped too, which must not happen on the loop's own
  // thread.
  std::shared_ptr<PulseContext> owner;
  PulseContext::Impl* ctx = nullptr;
  pa_stream* stream = nullptr;
  DataCallback on_data;
  ErrorCallback on_error;
  bool open = false;          // connected; later failures go to on_error
  bool error_sent = false;
  bool peeked = false;        // the last peek() took a fragment that needs drop()
  // Pushed mode: the server hands over whatever its source posted (1-5 ms
  // pieces are common); the callback gets whole fragments instead.
  size_t fragment_samples = 0;
  // Samples that do not yet fill a fragment wait here for the next read.
  std::vector<float> gathered;

  ~Impl() { close(); }

  void close() {
    if (stream == nullptr) return;
    PulseLock lock(ctx->loop);
    // With the lock held no callback is running; cleared, none can start.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // A stream that was never connected, or has already failed, has nothing to disconnect.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    open = false;
  }

  std::string fail(const char* step) const { return std::string(step) + ": " + ctx->last_error(); }

  Result<void> check_ready(const char* step) const {
    // The pointer is null after close(), so a later call gets an error instead of touching a
    // released stream.
    if (stream == nullptr) return err(std::string(step) + ": " + pa_strerror(PA_ERR_BADSTATE));
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return err(fail(step));
    return ok();
  }
};

namespace {

using Impl = PulseRecordStream::Impl;

void on_state(pa_stream* s, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  // Signals before any early return, because open() waits for this very change. Until `open` is
  // set, a failure is returned by open() and not sent to the handler.
  pa_threaded_mainloop_signal(impl->ctx->loop, 0);
  if (!impl->open || impl->error_sent || PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
  impl->error_sent = true;
  if (!impl->on_error) return;
  // An exception must not unwind through libpulse's C frames.
  try {
    impl->on_error(impl->ctx->last_error());
  } catch (...) {
    std::fprintf(stderr, "PulseAudio stream error handler threw\n");
  }
}

// With fragments of 1920 samples and 5000 gathered, the handler is called twice and 1160 samples
// stay. The size must not be zero, or the loop would never end. A fragment whose handler throws is
// still used up.
void deliver(Impl& impl) {
  const size_t n = impl.fragment_samples;
  size_t used = 0;
  for (; impl.gathered.size() - used >= n; used += n) {
    try {
      impl.on_data(std::span<const float>(impl.gathered.data() + used, n));
    } catch (...) {
      std::fprintf(stderr, "PulseAudio data handler threw\n");
    }
  }
  // Erased only after the loop, so the spans handed out stay valid during their calls.
  impl.gathered.erase(impl.gathered.begin(), impl.gathered.begin() + static_cast<long>(used));
}

void on_read(pa_stream* s, size_t, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  // On an error the size is (size_t)-1, which passes this test; the failing peek then ends the
  // loop.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr) {  // a hole is audio the server lost: nothing to pass on
      const auto* first = static_cast<const float*>(data);
      impl->gathered.insert(impl->gathered.end(), first, first + bytes / sizeof(float));
    }
    // A hole has to be dropped as well, or the next peek would return it again.
    pa_stream_drop(s);
  }
  deliver(*impl);
}

// Wakes finish() once the server has answered a pause or resume request.
void on_success(pa_stream*, int, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

PulseRecordStream::PulseRecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseRecordStream::~PulseRecordStream() = default;

Result<std::unique_ptr<PulseRecordStream>> PulseRecordStream::open(
    std::shared_ptr<PulseContext> context, const PulseRecordOptions& options,
    DataCallback on_data, ErrorCallback on_error) {
  constexpr const char* kStep = "Failed to open the PulseAudio record stream";
  auto impl = std::make_unique<Impl>();
  // Read before the next line moves `context` away.
  impl->ctx = &context->impl();
  impl->owner = std::move(context);
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  PulseContext::Impl& ctx = *impl->ctx;

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, options.spec.rate,
                            static_cast<uint8_t>(options.spec.channels)};
  // Tests the channel count before its narrowing: 258 would become 2 in eight bits and look valid.
  if (options.spec.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return err(std::string(kStep) + ": " + pa_strerror(PA_ERR_INVALID));
  }

  const auto fragment_us = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(options.fragment).count());
  // Held from here, so no callback runs before the first wait, by which time the fields they use
  // are set.
  PulseLock lock(ctx.loop);
  if (!ctx.ready()) return err(impl->fail(kStep));
  impl->stream = pa_stream_new(ctx.context, options.stream_name.c_str(), &spec, nullptr);
  if (impl->stream == nullptr) return err(impl->fail(kStep));
  pa_stream_set_state_callback(impl->stream, on_state, impl.get());
  if (impl->on_data) pa_stream_set_read_callback(impl->stream, on_read, impl.get());
  // At 48000 Hz, stereo, 20 ms is 7680 bytes or 1920 samples. A fragment too short for one frame
  // is raised to one sample per channel, which also keeps the size above zero.
  impl->fragment_samples = std::max<size_t>(
      options.spec.channels,
      pa_usec_to_bytes(fragment_us, &spec) / sizeof(float));

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment_us, &spec));
  if (options.buffer.count() > 0) {
    const auto buffer_us = static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(options.buffer).count());
    attr.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(buffer_us, &spec));
  }
  // Corked means that no audio flows until start().
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  const char* source = options.source.empty() ? nullptr : options.source.c_str();
  if (pa_stream_connect_record(impl->stream, source, &attr, flags) < 0) {
    return err(impl->fail(kStep));
  }
  pa_stream* s = impl->stream;
  // Failure ends the wait too, so a refused stream is reported at once and not at the deadline.
  const bool in_time = ctx.wait_until([s] {
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)) ||
           pa_stream_get_state(s) == PA_STREAM_READY;
  });
  if (!in_time) return err(std::string(kStep) + ": " + pa_strerror(PA_ERR_TIMEOUT));
  if (pa_stream_get_state(s) != PA_STREAM_READY) return err(impl->fail(kStep));
  // Set under the same lock as the state test above, so no failure can fall between the two
  // unreported.
  impl->open = true;
  return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(impl)));
}

Result<void> PulseRecordStream::start() {
  constexpr const char* kStep = "Failed to start the PulseAudio record stream";
  PulseLock lock(impl_->ctx->loop);
  auto ready = impl_->check_ready(kStep);
  if (!ready.ok()) return ready;
  // Cork 0 resumes the stream; stop() passes 1 to pause it and keeps it connected.
  return impl_->ctx->finish(pa_stream_cork(impl_->stream, 0, on_success, impl_->ctx->loop),
                            kStep);
}

Result<void> PulseRecordStream::stop() {
  constexpr const char* kStep = "Failed to stop the PulseAudio record stream";
  PulseLock lock(impl_->ctx->loop);
  auto ready = impl_->check_ready(kStep);
  if (!ready.ok()) return ready;
  return impl_->ctx->finish(pa_stream_cork(impl_->stream, 1, on_success, impl_->ctx->loop),
                            kStep);
}

void PulseRecordStream::close() { impl_->close(); }

Result<size_t> PulseRecordStream::readable_bytes() {
  constexpr const char* kStep = "Failed to read the PulseAudio record stream";
  PulseLock lock(impl_->ctx->loop);
  auto ready = impl_->check_ready(kStep);
  if (!ready.ok()) return std::move(ready).take_error();
  const size_t n = pa_stream_readable_size(impl_->stream);
  if (n == static_cast<size_t>(-1)) return err(impl_->fail(kStep));
  return n;
}

Result<PulsePacket> PulseRecordStream::peek() {
  constexpr const char* kStep = "Failed to read the PulseAudio record stream";
  PulseLock lock(impl_->ctx->loop);
  auto ready = impl_->check_ready(kStep);
  if (!ready.ok()) return std::move(ready).take_error();
  const void* data = nullptr;
  size_t bytes = 0;
  if (pa_stream_peek(impl_->stream, &data, &bytes) < 0) return err(impl_->fail(kStep));
  // An empty buffer gives zero bytes and needs no drop(); a hole has a length but no data, and
  // does.
  impl_->peeked = bytes > 0;
  PulsePacket packet;
  packet.bytes = bytes;
  packet.hole = bytes > 0 && data == nullptr;
  if (data != nullptr) {
    // Copied under the lock: a failing server frees the fragment it points into.
    const auto* first = static_cast<const float*>(data);
    packet.samples.assign(first, first + bytes / sizeof(float));
  }
  return packet;
}

Result<void> PulseRecordStream::drop() {
  constexpr const char* kStep = "Failed to release the PulseAudio record fragment";
  PulseLock lock(impl_->ctx->loop);
  if (!impl_->peeked) return ok();
  // Cleared before the checks, so after a failure the same fragment is not released a second time.
  impl_->peeked = false;
  auto ready = impl_->check_ready(kStep);
  if (!ready.ok()) return ready;
  if (pa_stream_drop(impl_->stream) < 0) return err(impl_->fail(kStep));
  return ok();
}

}  // namespace platform
