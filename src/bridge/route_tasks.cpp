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

void bridge_start_recording(platform::App& app, StopLane::StartPlace place, AnswerSender done) {
  StopLane& lane = app.state<StopLane>();
  lane.wait_stops_before(place);
  platform::Result<void> started = audio::start_recording(app, state_of(app), place.ticket);
  if (started.ok()) {
    lane.announce([&app] { app.emit("recording-started", nullptr); });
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

// Sends `event` unless a recording runs: a start that came meanwhile has
// shown itself, and this would turn the page's recording off.
void emit_unless_recording(platform::App& app, const char* event) {
  app.state<StopLane>().announce([&app, event] {
    if (!audio::is_recording(state_of(app))) app.emit(event, nullptr);
  });
}

// What `stopped` recorded, with everything before it, handed on within
// `deadline` (the stop's time plus `bound`).
void hand_over(platform::App& app, const audio::StopResult& stopped, Deadline deadline,
               std::chrono::milliseconds bound) {
  using std::chrono::milliseconds;
  audio::AppState& state = state_of(app);
  // A moment's grace: the usual stop finds the transcription done at once,
  // and the page need not flash a note for it.
  const milliseconds grace = std::min(left_until(deadline), milliseconds(250));
  bool complete = audio::wait_transcribed(state, stopped.last, grace);
  if (!complete) {
    emit_unless_recording(app, "transcript-finishing");
    complete = audio::wait_transcribed(state, stopped.last, left_until(deadline));
  }
  // The recording's own text: a Clear or a Start since the Stop changes the
  // transcript, not this.
  const std::string copy = audio::stop_transcript_text(*stopped.transcript);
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
  emit_unless_recording(app, "recording-stopped");
}

// The stop body; the handover when it ended a recording.
StopLane::Handover stop_for_handover(platform::App& app, audio::StopAsked asked,
                                     std::chrono::milliseconds bound) {
  audio::StopResult stopped = audio::stop_recording(state_of(app), std::move(asked));
  if (!stopped.ended) return nullptr;
  const Deadline deadline = std::chrono::steady_clock::now() + bound;
  return [&app, stopped = std::move(stopped), deadline, bound] {
    hand_over(app, stopped, deadline, bound);
  };
}

}  // namespace

void bridge_stop_recording(platform::App& app, std::chrono::milliseconds bound) {
  if (StopLane::Handover handover = stop_for_handover(app, {}, bound)) handover();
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
  const StopLane::StartPlace place = app_.state<StopLane>().start_arrived();
  app_.tasks().spawn([&app = app_, place, done = std::move(done)] {
    bridge_start_recording(app, place, done);
  });
}

void AppRouteTasks::stop() {
  // Taken before the route answers: a Clear or a Start that comes next
  // changes the transcript, not what this Stop hands on.
  std::shared_ptr<audio::StopTranscript> asked = audio::take_stop_transcript(state_of(app_));
  app_.state<StopLane>().request(
      app_.tasks(), [&app = app_, bound = handover_bound_, asked](uint64_t through) {
        return stop_for_handover(app, audio::StopAsked{through, asked}, bound);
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
