#include "app/app_main.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/after_close.h"
#include "app/command_line.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "audio/app_state.h"
#include "platform/single_instance.h"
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

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// One program per settings folder: a start that finds one running brings its
// window forward and ends; one that finds it finishing waits for it to end.
// Without a session bus every start runs, as a program without the name.
void claim_settings_folder(platform::SingleInstance& instance, const platform::App& app) {
  auto folder = app.app_data_dir();
  if (!folder.ok()) return;
  const auto bound = finishing_bound();
  const auto claim = instance.claim(platform::instance_bus_name(app.identifier(), *folder), bound, [&] {
    const std::string line = "Halvix is still finishing with these settings after its window closed; it opens "
                             "once that has ended (at most " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                             " s)";
    say(line.c_str());
  });
  switch (claim) {
    case platform::InstanceClaim::kOwned:
    case platform::InstanceClaim::kUnshared:
      return;
    case platform::InstanceClaim::kPresented:
      say("Halvix is already running with these settings: its window was brought forward");
      end_process(0);
    case platform::InstanceClaim::kUnanswered:
      say("Halvix is already running with these settings but did not answer; it was not started again");
      end_process(0);
  }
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

  builder.app().set_identifier(job.context->package.identifier);
  platform::SingleInstance instance([&builder] { builder.present_window(); });
  claim_settings_folder(instance, builder.app());

  platform::RunOptions options = run_options(command_line);
  // From the close on, a later start waits for this process to end.
  options.on_closing = [&builder, &instance] {
    mark_finishing(builder.app());
    instance.set_finishing();
  };
  auto run = builder.run(*job.context, options);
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
