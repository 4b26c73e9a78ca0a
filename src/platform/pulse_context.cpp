/*
 * Runs a PulseAudio connection on a main-loop thread and turns libpulse's callback queries into
 * blocking calls. A query takes the loop lock, starts an operation that fills a reply on the
 * caller's stack, and passes it to finish(), which sleeps in wait_until(). Callbacks on the loop
 * thread write the reply and signal the loop, which wakes the sleeper to test its condition again.
 * Both sides touch the shared fields only under the loop lock.
 */
#include "platform/pulse_context.h"

#include <utility>

#include "platform/pulse_internal.h"

namespace platform {
namespace {

struct Deadline {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

// Runs on the loop's thread with the lock held, so `expired` can be a plain bool. The signal makes
// wait_until() look at it.
void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->expired = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Also true before pa_context_connect(), as an unconnected context does not count as good, so
// wait_until() has to come after that call.
bool context_gone(pa_context* c) { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

// A std::string must not be built from null, which stands for an absent name here.
std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Collects the answer of one query; `failed` is set on an error reply.
template <class T>
struct Reply {
  pa_threaded_mainloop* loop;
  T value{};
  bool failed = false;
};

}  // namespace

PulseContext::Impl::~Impl() {
  if (loop == nullptr) return;
  if (context != nullptr) {
    pa_threaded_mainloop_lock(loop);
    // Cleared first, so the disconnect does not call back during destruction.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
  }
  // Stopping waits for the loop thread to end, so the lock has to be free by now and the caller
  // must not be that thread.
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

std::string PulseContext::Impl::last_error() const {
  return pa_strerror(pa_context_errno(context));
}

bool PulseContext::Impl::ready() const {
  return pa_context_get_state(context) == PA_CONTEXT_READY;
}

// True means only that the deadline did not decide the outcome: a failed context gives true as
// well, so callers must then check the state they wanted. A condition met just as the time ran out
// still counts as success.
bool PulseContext::Impl::wait_until(const std::function<bool()>& done) {
  Deadline d{loop};
  const auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(deadline).count());
  // The timer wakes the wait below when the server stays silent. Other signals can wake it too,
  // hence the repeated test.
  pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + usec, on_deadline, &d);
  while (!done() && !d.expired && !context_gone(context)) pa_threaded_mainloop_wait(loop);
  // The timer points at `d` on this stack, so it has to go before the return.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
  return done() || !d.expired;
}

// Takes over the caller's reference to `op` and releases it on every path.
Result<void> PulseContext::Impl::finish(pa_operation* op, const char* step) {
  if (op == nullptr) return err(std::string(step) + ": " + last_error());
  const bool in_time =
      wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // Once cancelled, the operation no longer calls back, so the reply on the caller's stack can go
  // out of scope.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!in_time) return err(std::string(step) + ": " + pa_strerror(PA_ERR_TIMEOUT));
  if (!done) return err(std::string(step) + ": " + last_error());
  return ok();
}

PulseContext::PulseContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseContext::~PulseContext() = default;

Result<std::shared_ptr<PulseContext>> PulseContext::connect(const PulseOptions& options) {
  constexpr const char* kStep = "Failed to connect to PulseAudio";
  auto impl = std::make_unique<Impl>();
  impl->deadline = options.deadline;
  impl->loop = pa_threaded_mainloop_new();
  if (impl->loop == nullptr) return err(std::string(kStep) + ": no main loop");
  impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop),
                                 options.client_name.c_str());
  if (impl->context == nullptr) return err(std::string(kStep) + ": no context");
  pa_context_set_state_callback(impl->context, on_context_state, impl->loop);
  if (pa_threaded_mainloop_start(impl->loop) < 0) {
    return err(std::string(kStep) + ": main loop did not start");
  }

  // Declared after `impl`, so an early return unlocks the loop before ~Impl() stops it.
  PulseLock lock(impl->loop);
  const char* server = options.server.empty() ? nullptr : options.server.c_str();
  if (pa_context_connect(impl->context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return err(std::string(kStep) + ": " + impl->last_error());
  }
  Impl& i = *impl;
  const bool in_time = i.wait_until([&i] { return i.ready(); });
  if (!in_time) return err(std::string(kStep) + ": " + pa_strerror(PA_ERR_TIMEOUT));
  // A refused connection ends the wait in time, so readiness needs a test of its own.
  if (!i.ready()) return err(std::string(kStep) + ": " + i.last_error());
  // The constructor is private, which rules out make_shared. The loop outlives the lock, because
  // the returned object now owns it.
  return std::shared_ptr<PulseContext>(new PulseContext(std::move(impl)));
}

bool PulseContext::connected() const {
  PulseLock lock(impl_->loop);
  return impl_->ready();
}

Result<PulseServerInfo> PulseContext::server_info() {
  PulseLock lock(impl_->loop);
  Reply<PulseServerInfo> reply{impl_->loop};
  auto cb = [](pa_context*, const pa_server_info* i, void* userdata) {
    auto* r = static_cast<Reply<PulseServerInfo>*>(userdata);
    if (i == nullptr) {
      r->failed = true;
    } else {
      // The server's struct lasts only for the callback, so the names are copied.
      r->value.default_source = text_or_empty(i->default_source_name);
      r->value.default_sink = text_or_empty(i->default_sink_name);
    }
    pa_threaded_mainloop_signal(r->loop, 0);
  };
  constexpr const char* kStep = "Failed to read the PulseAudio server information";
  auto done = impl_->finish(pa_context_get_server_info(impl_->context, cb, &reply), kStep);
  if (!done.ok()) return std::move(done).take_error();
  // An error reply also completes the operation, so finish() succeeds and only this flag tells.
  if (reply.failed) return err(std::string(kStep) + ": " + impl_->last_error());
  return reply.value;
}

Result<std::vector<PulseSourceInfo>> PulseContext::sources() {
  PulseLock lock(impl_->loop);
  Reply<std::vector<PulseSourceInfo>> reply{impl_->loop};
  // Called once per source with eol 0, then once without an entry: eol is positive at the end of
  // the list and negative on an error. Two sources make three calls, and only the last one
  // signals.
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* r = static_cast<Reply<std::vector<PulseSourceInfo>>*>(userdata);
    if (eol < 0) r->failed = true;
    if (i != nullptr) {
      r->value.push_back(PulseSourceInfo{text_or_empty(i->name), text_or_empty(i->description),
                                         i->monitor_of_sink != PA_INVALID_INDEX,
                                         to_spec(i->sample_spec)});
    }
    if (eol != 0) pa_threaded_mainloop_signal(r->loop, 0);
  };
  constexpr const char* kStep = "Failed to list the PulseAudio sources";
  auto done = impl_->finish(pa_context_get_source_info_list(impl_->context, cb, &reply), kStep);
  if (!done.ok()) return std::move(done).take_error();
  if (reply.failed) return err(std::string(kStep) + ": " + impl_->last_error());
  return std::move(reply.value);
}

Result<PulseSinkInfo> PulseContext::sink(const std::string& name) {
  PulseLock lock(impl_->loop);
  Reply<PulseSinkInfo> reply{impl_->loop};
  // Tells a list that ended without an entry from a sink whose fields are empty.
  bool found = false;
  struct Out {
    Reply<PulseSinkInfo>* reply;
    bool* found;
  } out{&reply, &found};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* o = static_cast<Out*>(userdata);
    if (eol < 0) o->reply->failed = true;
    if (i != nullptr) {
      *o->found = true;
      o->reply->value = PulseSinkInfo{text_or_empty(i->name), text_or_empty(i->description),
                                      text_or_empty(i->monitor_source_name),
                                      to_spec(i->sample_spec)};
    }
    if (eol != 0) pa_threaded_mainloop_signal(o->reply->loop, 0);
  };
  constexpr const char* kStep = "Failed to read the PulseAudio sink";
  auto done = impl_->finish(
      pa_context_get_sink_info_by_name(impl_->context, name.c_str(), cb, &out), kStep);
  if (!done.ok()) return std::move(done).take_error();
  if (reply.failed) return err(std::string(kStep) + ": " + impl_->last_error());
  if (!found) return err(std::string(kStep) + ": " + pa_strerror(PA_ERR_NOENTITY));
  return std::move(reply.value);
}

// Two round trips, with the lock released in between: a sink that disappears meanwhile gives the
// error from sink().
Result<PulseSinkInfo> PulseContext::default_sink() {
  TRY_ASSIGN(const PulseServerInfo info, server_info());
  if (info.default_sink.empty()) {
    return err(std::string("Failed to find the default PulseAudio sink: ") +
               pa_strerror(PA_ERR_NOENTITY));
  }
  return sink(info.default_sink);
}

}  // namespace platform
