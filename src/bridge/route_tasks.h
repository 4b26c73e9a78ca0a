// The bridge's route tasks on the App's task runner, and the transcript
// bodies its clear and transcript routes run. Each task fetches AppState from
// the handle; none holds a lock of its own.
#pragma once

#include "bridge/bridge_routes.h"
#include "platform/app.h"

namespace bridge {

// Runs the recording start body; emits "recording-started" only when it
// succeeded, then sends "" or the start's error.
void bridge_start_recording(platform::App& app, AnswerSender done);

// Copies the transcript, stops the recording, queues "recording_stopped" for
// the webhook when the copy is not blank, then emits "recording-stopped".
void bridge_stop_recording(platform::App& app);

// Copies the transcript for the webhook, runs ask_question, emits
// "ai-response" or "ai-error", queues "ai_response" or "ai_error" for the
// webhook, then sends the answer or the error without waiting for the post.
void bridge_ask(platform::App& app, AnswerSender answer);

// BridgeRoutes over the App: start, stop and ask spawn the tasks above on
// app.tasks(); clear and transcript run the transcript bodies in place.
class AppRouteTasks final : public BridgeRoutes {
 public:
  // `app` is borrowed and must outlive this object.
  explicit AppRouteTasks(platform::App& app) : app_(app) {}

  void start(AnswerSender done) override;
  void stop() override;
  void ask(AnswerSender answer) override;
  void text_ask(TextAskInput input, AnswerSender answer) override;  // in text_ask.cpp
  platform::Result<void> clear() override;
  platform::Result<std::string> transcript() override;

 private:
  platform::App& app_;
};

// The program's bridge: BRIDGE_PORT (default 5010) with AppRouteTasks, served
// on a detached thread for the life of the process. A bind failure ends the
// process with exit code 101 after printing
// "Bridge bind failed on 127.0.0.1:<port>: <cause>".
void start_bridge_server(platform::App& app);

}  // namespace bridge
