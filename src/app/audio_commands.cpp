// The recording, transcript and speech-model commands; their bodies live in
// src/audio.
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "audio/audio.h"

namespace app {
namespace {

// Turns a result that carries no value into the page's answer: success becomes JSON null, and a
// failure has its error moved out, which is why r is taken by value.
Result<Json> null_or_error(Result<void> r) {
  if (!r.ok()) return std::move(r).take_error();
  return Json();
}

}  // namespace

// The mode decides where a body runs: kSync bodies run inside dispatch, so its caller waits for
// them, while each kAsync call gets a task. Starting and stopping are both kAsync, so the
// dispatcher itself sets no order between two calls sent close together.
void register_audio_commands(CommandTable& table) {
  table.add("start_recording", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    return null_or_error(audio::start_recording(call.app(), call.state()));
  });
  table.add("stop_recording", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    audio::stop_recording(call.state());
    return Json();
  });
  table.add("is_recording", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    return Json(audio::is_recording(call.state()));
  });
  table.add("get_transcript", Mode::kSync, [](CommandCall& call) -> Result<Json> {
    return Json(audio::get_transcript(call.state()));
  });
  table.add("clear_transcript", Mode::kSync, [](CommandCall& call) -> Result<Json> {
    return null_or_error(audio::clear_transcript(call.state()));
  });
  table.add("open_transcript_debug", Mode::kAsync, [](CommandCall&) -> Result<Json> {
    auto answer = audio::open_transcript_debug();
    if (!answer.ok()) return std::move(answer).take_error();
    return Json(*answer);
  });
  table.add("check_model_status", Mode::kSync,
            [](CommandCall&) -> Result<Json> { return Json(audio::check_model_status()); });
  // The download gets an event sink instead of the App: the calling window's, or the App's own
  // when the call carries no window.
  table.add("download_model", Mode::kAsync, [](CommandCall& call) -> Result<Json> {
    return null_or_error(audio::download_model(call.window()));
  });
}

}  // namespace app
