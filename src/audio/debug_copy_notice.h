// Tells the user when the transcript's debug copy (Documents/halvix/
// transcript_debug.txt) could not be written: the copy then keeps its
// earlier content and no longer follows the transcript. Told once per
// recording, as a line on standard error and through `tell` (the page shows
// it where it shows the recording's state), so a full disk does not flood
// either with a message per segment. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/result.h"

namespace audio {

class DebugCopyNotice {
 public:
  // `tell` gets the notice's text; it is called on the writer's thread.
  explicit DebugCopyNotice(std::function<void(const std::string&)> tell);

  // A recording starts: its first failed write is told again.
  void new_recording();
  // The outcome of one write of the debug copy.
  void written(const platform::Result<void>& outcome);

 private:
  const std::function<void(const std::string&)> tell_;
  std::mutex mutex_;
  bool told_ = false;  // for this recording; guarded by mutex_
};

}  // namespace audio
