#include "bridge/route_tasks.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "assistant/assistant.h"
#include "audio/audio.h"
#include "bridge/bridge_server.h"
#include "bridge/stop_lane.h"
#include "platform/unicode.h"
#include "webhook/webhook.h"

namespace bridge {
namespace {

using Json = nlohmann::json;

// Registered by start-up before the bridge starts.
audio::AppState& state_of(platform::App& app) { return *app.try_state<audio::AppState>(); }

// A send to a bridge thread that no longer waits is simply dropped.
void send(const AnswerSender& sender, BridgeAnswer answer) {
  try {
    sender->set_value(std::move(answer));
  } catch (const std::future_error&) {
  }
}

}  // namespace

void bridge_start_recording(platform::App& app, AnswerSender done) {
  platform::Result<void> started = audio::start_recording(app, state_of(app));
  if (started.ok()) {
    app.emit("recording-started", nullptr);
    send(done, std::string());
  } else {
    send(done, std::move(started).take_error());
  }
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::chrono::milliseconds left_until(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(left));
}

// Everything recorded before the stop of `recording`, handed on within
// `deadline` (the stop's time plus `bound`).
void hand_over(platform::App& app, uint64_t recording, Deadline deadline,
               std::chrono::milliseconds bound) {
  using std::chrono::milliseconds;
  audio::AppState& state = state_of(app);
  // A moment's grace: the usual stop finds the transcription done at once,
  // and the page need not flash a note for it.
  const milliseconds grace = std::min(left_until(deadline), milliseconds(250));
  bool complete = audio::wait_transcribed(state, recording, grace);
  if (!complete) {
    if (!audio::is_recording(state)) app.emit("transcript-finishing", nullptr);
    complete = audio::wait_transcribed(state, recording, left_until(deadline));
  }
  const std::string copy = audio::get_transcript(state);
  Json data{{"length", copy.size()}, {"transcript", copy}};
  if (!complete) {
    const long waited = static_cast<long>(std::chrono::round<std::chrono::seconds>(bound).count());
    const std::string note = "Transcript incomplete: the transcription had not caught up " +
                             std::to_string(waited) +
                             " s after Stop; what follows is added to the transcript later.";
    std::printf("⚠️ %s\n", note.c_str());
    std::fflush(stdout);
    data["note"] = note;
  }
  // Cut short, it goes even without text: the receiver learns that text follows.
  if (!complete || !platform::unicode::is_blank(copy)) {
    webhook::send_zapier_webhook(app, "recording_stopped", std::move(data));
  }
  // A start that came meanwhile has shown itself; this stop's event would
  // turn the page's recording off.
  if (!audio::is_recording(state)) app.emit("recording-stopped", nullptr);
}

// The stop body; the handover when it ended a recording.
StopLane::Handover stop_for_handover(platform::App& app, std::chrono::milliseconds bound) {
  const audio::StopResult stopped = audio::stop_recording(state_of(app));
  if (!stopped.ended) return nullptr;
  const Deadline deadline = std::chrono::steady_clock::now() + bound;
  return [&app, recording = stopped.last, deadline, bound] {
    hand_over(app, recording, deadline, bound);
  };
}

}  // namespace

void bridge_stop_recording(platform::App& app, std::chrono::milliseconds bound) {
  if (StopLane::Handover handover = stop_for_handover(app, bound)) handover();
}

bool wait_stops_handed_over(platform::App& app, std::chrono::steady_clock::time_point deadline) {
  auto* lane = app.try_state<StopLane>();
  return lane == nullptr || lane->wait_idle_until(deadline);
}

void bridge_ask(platform::App& app, AnswerSender answer) {
  audio::AppState& state = state_of(app);
  const std::string copy = audio::get_transcript(state);
  platform::Result<std::string> result = assistant::ask_question(app, state);
  if (result.ok()) {
    app.emit("ai-response", *result);
    webhook::send_zapier_webhook(app, "ai_response",
                             Json{{"response", *result}, {"source", "audio"}, {"transcript", copy}});
  } else {
    app.emit("ai-error", result.error());
    webhook::send_zapier_webhook(
        app, "ai_error", Json{{"error", result.error()}, {"source", "audio"}, {"transcript", copy}});
  }
  send(answer, std::move(result));
}

void AppRouteTasks::start(AnswerSender done) {
  app_.tasks().spawn([&app = app_, done = std::move(done)] { bridge_start_recording(app, done); });
}

void AppRouteTasks::stop() {
  app_.state<StopLane>().request(app_.tasks(), [&app = app_, bound = handover_bound_] {
    return stop_for_handover(app, bound);
  });
}

void AppRouteTasks::ask(AnswerSender answer) {
  app_.tasks().spawn([&app = app_, answer = std::move(answer)] { bridge_ask(app, answer); });
}

platform::Result<void> AppRouteTasks::clear() { return audio::clear_transcript(state_of(app_)); }

platform::Result<std::string> AppRouteTasks::transcript() {
  return audio::get_transcript(state_of(app_));
}

void start_bridge_server(platform::App& app) {
  // Lives until the process ends, like the bridge itself.
  static AppRouteTasks* routes = new AppRouteTasks(app);
  start_bridge_server(app, *routes);
}

}  // namespace bridge
