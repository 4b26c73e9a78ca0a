// What the bridge's routes run: the route tasks and the transcript bodies.
// The bridge's connection threads call these: ask and text_ask one at a time
// among themselves, the others one at a time among themselves, so a quick
// route may run while an ask's task is waiting.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "bridge/text_ask_input.h"
#include "platform/result.h"

namespace bridge {

// What a route task hands back to the waiting bridge thread.
using BridgeAnswer = platform::Result<std::string>;

// The sending end of a one-answer channel. A task sends at most once; when
// the last copy goes away unsent, the waiting side sees a closed channel.
using AnswerSender = std::shared_ptr<std::promise<BridgeAnswer>>;

class BridgeRoutes {
 public:
  virtual ~BridgeRoutes() = default;
  // Starts the recording-start task; it sends "" on success or the start's error.
  virtual void start(AnswerSender done) = 0;
  // Starts the recording-stop task and returns at once.
  virtual void stop() = 0;
  // Starts the ask task; it sends the answer or the error.
  virtual void ask(AnswerSender answer) = 0;
  // Starts the text-ask task; it sends the answer or the error. Routes without
  // a text chat drop the sender, which the bridge answers as a closed channel.
  virtual void text_ask(TextAskInput /*input*/, AnswerSender /*answer*/) {}
  // The transcript clear and read bodies, run on the bridge thread.
  virtual platform::Result<void> clear() = 0;
  virtual platform::Result<std::string> transcript() = 0;
};

}  // namespace bridge
