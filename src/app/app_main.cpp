#include "app/app_main.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app/after_close.h"
#include "app/command_line.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "audio/app_state.h"
#include "platform/webview.h"

namespace app {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFatalExitCode = 101;

struct ContextJob {
  std::optional<platform::Context> context;
};

void* build_context(void* job_ptr) {
  auto* job = static_cast<ContextJob*>(job_ptr);
  try {
    job->context = context_creation_closure();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

platform::RunOptions run_options(const CommandLine& command_line) {
  platform::RunOptions options;
  options.page_closing_bound = default_after_close_bounds().page_saves;
  options.automation = command_line.automation;
  return options;
}

// The window is gone, but detached task and bridge threads may still be
// running (an ask waits up to minutes on the network) and use the builder,
// its App, the task runner, the event sink and static state. Nothing is
// destroyed under them: the process ends here, without running destructors.
// Every file the program writes is written whole and renamed, so nothing
// half-written is left; leftovers of a save are removed at the next start.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

int app_main(int argc, char** argv) {
  const CommandLine command_line = parse_command_line(argc, argv);
  if (auto code = answer_command_line(command_line, stdout, stderr)) return *code;

  platform::Builder builder;
  builder.manage(std::make_unique<audio::AppState>());
  builder.setup(&setup_app);
  builder.invoke_handler(&invoke_handler);

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kFatalExitCode;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    return kFatalExitCode;
  }

  auto run = builder.run(*job.context, run_options(command_line));
  if (!run.ok()) {
    std::fprintf(stderr, "error while running Halvix application: %s\n", run.error().c_str());
    end_process(kFatalExitCode);
  }
  // The window is gone; a Stop's transcript and the webhook's queue are
  // handed on first, within their bounds. A signal meanwhile ends the
  // process at once.
  hand_on_after_close(builder.app());
  end_process(0);
}

}  // namespace app
