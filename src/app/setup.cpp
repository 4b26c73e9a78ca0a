#include "app/setup.h"

#include <cstdio>

#include "rag/rag.h"

namespace app {

void setup_app(platform::App& app) {
  // The program runs on without a knowledge base; its commands then answer
  // that no manager is installed.
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::fprintf(stderr, "Failed to initialize RAG manager: %s\n", r.error().c_str());
  }
}

}  // namespace app
