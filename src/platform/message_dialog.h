// MessageDialog: a message the desktop user must see before the program
// ends (a second start, say), where a line on stderr goes unseen. The
// web-view layer registers the real one on its App once the window exists;
// without one (tests, other front ends) callers only print.
#pragma once

#include <string>

namespace platform {

class MessageDialog {
 public:
  // Ends a wait that nobody answers (an unattended or automated run).
  static constexpr int kTimeLimitSeconds = 60;

  virtual ~MessageDialog() = default;
  // Shows `heading` over `text` in a modal dialog in place of the main
  // window; returns when the user closes it, or after kTimeLimitSeconds.
  // Call on the UI thread only.
  virtual void show_and_wait(const std::string& heading, const std::string& text) = 0;
};

}  // namespace platform
