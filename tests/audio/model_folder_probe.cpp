// Run from a copy placed where a test wants the executable to be: prints
// where the speech model is looked for and whether it is there, after
// downloading it first when given an address.
#include <cstdio>

#include "audio/speech_model.h"
#include "platform/event_sink.h"

namespace {
class NoEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};
}  // namespace

int main(int argc, char** argv) {
  auto path = audio::model_path();
  if (!path.ok()) {
    std::printf("error=%s\n", path.error().c_str());
    return 1;
  }
  if (argc > 1) {
    NoEvents events;
    auto done = audio::download_model_file({argv[1], *path}, events);
    std::printf("download=%s\n", done.ok() ? "ok" : done.error().c_str());
  }
  std::printf("path=%s\nfound=%d\n", path->c_str(), audio::check_model_status() ? 1 : 0);
  return 0;
}
