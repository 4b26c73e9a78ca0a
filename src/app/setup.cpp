#include "app/setup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/audio.h"
#include "bridge/route_tasks.h"
#include "config/config.h"
#include "rag/rag.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Longer than a step takes when nothing else holds what it needs.
constexpr auto kSlowStep = 1s;

struct StepEnd {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex
};

// Runs `step` on a worker beside the window. Once it has taken longer than
// kSlowStep, one line on standard output and a note on the page say what
// start-up waits for; the page's note goes when the step ends. Both events
// leave from one thread, so they reach the page in order (those sent before
// it has loaded wait for it).
void run_beside_window(platform::App& app, const char* waiting_for, std::function<void()> step) {
  auto end = std::make_shared<StepEnd>();
  app.tasks().spawn([&app, end, waiting_for] {
    std::unique_lock<std::mutex> lock(end->mutex);
    if (end->ended_cv.wait_for(lock, kSlowStep, [&] { return end->ended; })) return;
    std::printf("Start-up is waiting for %s; the window works meanwhile\n", waiting_for);
    std::fflush(stdout);
    app.emit("startup-waiting", {{"waiting_for", waiting_for}, {"ended", false}});
    end->ended_cv.wait(lock, [&] { return end->ended; });
    app.emit("startup-waiting", {{"waiting_for", waiting_for}, {"ended", true}});
  });
  app.tasks().spawn([end, step = std::move(step)] {
    step();
    {
      std::lock_guard<std::mutex> lock(end->mutex);
      end->ended = true;
    }
    end->ended_cv.notify_all();
  });
}

void open_knowledge_base(platform::App& app) {
  // Ends the opening however init ends, so no command waits for ever.
  struct Opening {
    Opening() { rag::begin_opening(); }
    ~Opening() { rag::end_opening(); }
  };
  auto opening = std::make_shared<Opening>();
  run_beside_window(app, "the knowledge base (its store may be held by another program)",
                    [&app, opening] {
                      // The program runs on without a knowledge base; its commands
                      // then answer that no manager is installed.
                      if (auto r = rag::RagManager::init(app); !r.ok()) {
                        std::fprintf(stderr, "Failed to initialize RAG manager: %s\n",
                                     r.error().c_str());
                      }
                    });
}

void tidy_settings(platform::App& app) {
  run_beside_window(app, "the settings file's lock (held by another process) or the keyring",
                    [&app] {
                      // After the bridge: a second instance has ended by now, so no
                      // save of a running process can be mid-way.
                      config::remove_leftover_files(app);
                      config::protect_clear_secrets(app);
                    });
}

}  // namespace

void setup_app(platform::App& app) {
  install_capture_backends(app);
  // Before the window shows: a taken port ends start-up (exit code 101).
  bridge::start_bridge_server(app);
  // A window closed mid-download leaves its partial model behind; gone
  // before the page can start a download of its own.
  audio::remove_partial_downloads();
  // The window shows once this returns; the knowledge base's commands wait
  // for its opening meanwhile, and the settings are read and written as
  // they stand.
  open_knowledge_base(app);
  tidy_settings(app);
}

}  // namespace app
