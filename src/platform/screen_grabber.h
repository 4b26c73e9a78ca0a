// ScreenGrabber: lists the displays with their desktop positions and captures
// one of them. The X11 implementation lives in screen_x11.cpp; tests pass a
// fake. Implementations are used from one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct Display {
  int x = 0;  // top-left corner on the desktop
  int y = 0;
  int width = 0;
  int height = 0;
};

// 8-bit RGBA, rows top to bottom, no padding: pixels.size() == width*height*4.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The displays in the order the windowing system lists them.
  virtual Result<std::vector<Display>> displays() = 0;
  virtual Result<RgbaImage> capture(const Display& display) = 0;
};

// The X11 grabber: opens a connection of its own to `display_name` (empty:
// $DISPLAY) for each call, lists RandR monitors and reads the root window.
// X errors become error texts; the process-wide Xlib error handler is never
// touched, so it is safe beside GTK on any thread.
std::unique_ptr<ScreenGrabber> make_x11_screen_grabber(std::string display_name = "");

}  // namespace platform
