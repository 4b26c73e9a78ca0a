// The bridge's route tasks on the App's task runner, and the transcript
// bodies its clear and transcript routes run. Each task fetches AppState from
// the handle; none holds a lock of its own.
#pragma once

#include <chrono>

#include "bridge/bridge_routes.h"
#include "bridge/stop_lane.h"
#include "platform/app.h"

namespace bridge {

// Waits until the Stops asked before `place` have run, runs the recording
// start body with its ticket, emits "recording-started" only when it
// succeeded, then sends "" or the start's error.
void bridge_start_recording(platform::App& app, StopLane::StartPlace place, AnswerSender done);

// How long a stop waits for the transcription to take in what was recorded
// before it hands over what there is.
inline constexpr std::chrono::milliseconds kStopHandoverBound{30000};

// Stops the recording; when that ended one, waits, at most `bound` from the
// stop, until everything recorded before the stop is transcribed
// ("transcript-finishing" while it waits, when no new recording has
// started); then takes the recording's own text (the transcript when the
// Stop was asked and what the transcription added to it from that recording
// since, whatever a clear or a new recording did meanwhile), queues "recording_stopped" for the webhook when
// that is not blank or the bound cut it short (then with a note saying so),
// and emits "recording-stopped" unless a new recording runs by then. A Stop
// that ends nothing (nothing recording) posts and emits nothing. Runs on the
// calling thread.
void bridge_stop_recording(platform::App& app,
                           std::chrono::milliseconds bound = kStopHandoverBound);

// Waits until every Stop asked of AppRouteTasks so far has stopped and handed
// over, at most until `deadline`; true when it did.
bool wait_stops_handed_over(platform::App& app, std::chrono::steady_clock::time_point deadline);

// Copies the transcript for the webhook, runs ask_question, emits
// "ai-response" or "ai-error", queues "ai_response" or "ai_error" for the
// webhook, then sends the answer or the error without waiting for the post.
void bridge_ask(platform::App& app, AnswerSender answer);

// BridgeRoutes over the App: start and ask spawn the tasks above on
// app.tasks(), a start in its place behind the Stops asked before it; stop
// queues bridge_stop_recording's two halves on the App's StopLane; clear and
// transcript run the transcript bodies in place.
class AppRouteTasks final : public BridgeRoutes {
 public:
  // `app` is borrowed and must outlive this object. `handover_bound` is
  // bridge_stop_recording's.
  explicit AppRouteTasks(platform::App& app,
                         std::chrono::milliseconds handover_bound = kStopHandoverBound)
      : app_(app), handover_bound_(handover_bound) {}

  void start(AnswerSender done) override;
  void stop() override;
  void ask(AnswerSender answer) override;
  void text_ask(TextAskInput input, AnswerSender answer) override;  // in text_ask.cpp
  platform::Result<void> clear() override;
  platform::Result<std::string> transcript() override;

 private:
  platform::App& app_;
  const std::chrono::milliseconds handover_bound_;
};

// The program's bridge: BRIDGE_PORT (default 5010) with AppRouteTasks, served
// on a detached thread for the life of the process. A bind failure ends the
// process with exit code 101 after printing
// "Bridge bind failed on 127.0.0.1:<port>: <cause>".
void start_bridge_server(platform::App& app);

}  // namespace bridge
