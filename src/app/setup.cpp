#include "app/setup.h"

#include <cstdio>

#include "audio/audio.h"
#include "bridge/route_tasks.h"
#include "config/config.h"
#include "rag/rag.h"

namespace app {

void setup_app(platform::App& app) {
  install_capture_backends(app);
  // Before the knowledge base: a taken port ends start-up (exit code 101).
  bridge::start_bridge_server(app);
  // After the bridge: a second instance has ended by now, so no save of a
  // running process can be mid-way.
  config::remove_leftover_files(app);
  config::protect_clear_secrets(app);
  // A window closed mid-download leaves its partial model behind.
  audio::remove_partial_downloads();
  // The program runs on without a knowledge base; its commands then answer
  // that no manager is installed.
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::fprintf(stderr, "Failed to initialize RAG manager: %s\n", r.error().c_str());
  }
}

}  // namespace app
