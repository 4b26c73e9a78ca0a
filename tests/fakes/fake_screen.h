// A ScreenGrabber with set displays and picture, recording what it captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/screen_grabber.h"

namespace fakes {

// Serves a scripted display list and picture, or a scripted error, from public fields a test sets
// directly. capture() returns image_ whichever display is asked for, so changing displays_ does
// not resize the picture. There is no lock, so access from several threads must be ordered by the
// test.
class FakeScreen final : public platform::ScreenGrabber {
 public:
  std::vector<platform::Display> displays_ = {{0, 0, 64, 48}};
  platform::RgbaImage image_ = quadrants(64, 48);
  std::optional<std::string> list_error_;
  std::optional<std::string> capture_error_;
  std::vector<platform::Display> captured_;

  platform::Result<std::vector<platform::Display>> displays() override {
    if (list_error_) return platform::err(*list_error_);
    return displays_;
  }
  platform::Result<platform::RgbaImage> capture(const platform::Display& d) override {
    // Recorded before the error check, so failed captures count too.
    captured_.push_back(d);
    if (capture_error_) return platform::err(*capture_error_);
    return image_;
  }

  // Red, green, blue and white quadrants (top-left, top-right, bottom-left,
  // bottom-right), opaque.
  static platform::RgbaImage quadrants(int w, int h) {
    platform::RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Odd sizes give the extra column or row to the right or bottom: w = 5 splits into 2 and
        // 3.
        bool right = x >= w / 2, bottom = y >= h / 2;
        uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = (!right && !bottom) || (right && bottom) ? 255 : 0;
        p[1] = (right && !bottom) || (right && bottom) ? 255 : 0;
        p[2] = (!right && bottom) || (right && bottom) ? 255 : 0;
        p[3] = 255;
      }
    }
    return img;
  }
};

}  // namespace fakes
