// An Xvfb server of a given size that a test starts and stops, and a pattern
// drawn on its root window. Keeps Xlib's macros out of the test sources.
#pragma once

#include <sys/types.h>

#include <string>

namespace xvfb_testing {

class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // False when the server did not come up.
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Fills a rectangle of the root window with 0xRRGGBB. The server runs with
  // -noreset, so the drawing stays after its connection closes.
  void fill(int x, int y, int w, int h, unsigned long rgb);
  // Installs a process-wide Xlib error handler, makes `requests` failing
  // requests on a connection of its own, one at a time, and returns how many
  // of their errors reached that handler. Restores the previous handler.
  int errors_reaching_own_handler(int requests);

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace xvfb_testing
