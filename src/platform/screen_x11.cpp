#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <memory>
#include <mutex>

#include "platform/screen_grabber.h"

namespace platform {
namespace {

// Xlib's default error handler ends the process; ours records the error for
// the call in progress. The handler is process-wide, so captures take turns.
std::mutex g_x_error_mutex;
int g_x_error_code = 0;  // guarded by g_x_error_mutex while a call runs

int record_x_error(::Display* display, XErrorEvent* event) {
  (void)display;
  g_x_error_code = event->error_code;
  return 0;
}

std::string x_error_text(::Display* display, int code) {
  char text[256] = {0};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// One X session for one call, with the recording error handler installed.
class XCall {
 public:
  explicit XCall(const std::string& name)
      : lock_(g_x_error_mutex),
        display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    g_x_error_code = 0;
    previous_ = XSetErrorHandler(&record_x_error);
  }
  ~XCall() {
    display_.reset();
    XSetErrorHandler(previous_);
  }
  ::Display* display() const { return display_.get(); }
  // The error text of a request that failed since the last check, or "".
  std::string take_error() {
    XSync(display_.get(), False);
    int code = g_x_error_code;
    g_x_error_code = 0;
    return code == 0 ? std::string() : x_error_text(display_.get(), code);
  }

 private:
  std::lock_guard<std::mutex> lock_;
  DisplayPtr display_;
  int (*previous_)(::Display*, XErrorEvent*) = nullptr;
};

int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  unsigned long v = (pixel & mask) >> std::countr_zero(mask);
  int bits = std::popcount(mask);
  return bits >= 8 ? static_cast<int>(v >> (bits - 8))
                   : static_cast<int>(v * 255 / ((1ul << bits) - 1));
}

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::string name) : name_(std::move(name)) {}

  Result<std::vector<Display>> displays() override {
    XCall x(name_);
    if (x.display() == nullptr) return err(no_display());
    ::Window root = DefaultRootWindow(x.display());
    int event_base = 0, error_base = 0;
    std::vector<Display> out;
    if (XRRQueryExtension(x.display(), &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(x.display(), root, True, &count);
      if (std::string e = x.take_error(); !e.empty()) return err("Failed to list displays: " + e);
      for (int i = 0; i < count; ++i) {
        out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
      // No RandR monitors: the whole screen is one display at the origin.
      Screen* screen = DefaultScreenOfDisplay(x.display());
      out.push_back({0, 0, WidthOfScreen(screen), HeightOfScreen(screen)});
    }
    return out;
  }

  Result<RgbaImage> capture(const Display& d) override {
    XCall x(name_);
    if (x.display() == nullptr) return err(no_display());
    if (d.width <= 0 || d.height <= 0) return err("Failed to capture display: empty display");
    std::unique_ptr<XImage, ImageDestroyer> image(
        XGetImage(x.display(), DefaultRootWindow(x.display()), d.x, d.y,
                  static_cast<unsigned>(d.width), static_cast<unsigned>(d.height), AllPlanes,
                  ZPixmap));
    std::string e = x.take_error();
    if (!image) return err("Failed to capture display: " + (e.empty() ? "no image" : e));
    RgbaImage out;
    out.width = image->width;
    out.height = image->height;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    uint8_t* p = out.pixels.data();
    for (int y = 0; y < out.height; ++y) {
      for (int x_pos = 0; x_pos < out.width; ++x_pos) {
        unsigned long pixel = XGetPixel(image.get(), x_pos, y);
        *p++ = static_cast<uint8_t>(channel(pixel, image->red_mask));
        *p++ = static_cast<uint8_t>(channel(pixel, image->green_mask));
        *p++ = static_cast<uint8_t>(channel(pixel, image->blue_mask));
        *p++ = 255;
      }
    }
    return out;
  }

 private:
  std::string no_display() const {
    const char* shown = name_.empty() ? XDisplayName(nullptr) : name_.c_str();
    return std::string("Failed to open X display ") + (shown != nullptr ? shown : "");
  }

  std::string name_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_x11_screen_grabber(std::string display_name) {
  return std::make_unique<X11ScreenGrabber>(std::move(display_name));
}

}  // namespace platform
