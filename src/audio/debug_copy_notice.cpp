/*
 * Turns the outcomes of debug copy writes into at most one message per recording, gated by a flag
 * that the first failure sets and new_recording() clears.
 */
#include "audio/debug_copy_notice.h"

#include <cstdio>

namespace audio {

DebugCopyNotice::DebugCopyNotice(std::function<void(const std::string&)> tell)
    : tell_(std::move(tell)) {}

void DebugCopyNotice::new_recording() {
  std::lock_guard<std::mutex> lock(mutex_);
  told_ = false;
}

void DebugCopyNotice::written(const platform::Result<void>& outcome) {
  if (outcome.ok()) return;
  {
    // Released before the printing and tell_, so a slow callback holds up no other caller.
    std::lock_guard<std::mutex> lock(mutex_);
    if (told_) return;
    told_ = true;
  }
  const std::string text =
      "The transcript's debug copy is not being updated: " + outcome.error();
  std::fprintf(stderr, "⚠️ %s\n", text.c_str());
  std::fflush(stderr);
  if (tell_) tell_(text);
}

}  // namespace audio
