// The question flow's screenshot: the display at the desktop origin, halved
// in both directions, as a quality-50 JPEG in base64.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/screen_grabber.h"

namespace assistant {

// Every second pixel of every second row: pixel (x, y) of the result is
// pixel (2x, 2y) of `image`; an odd last row or column is dropped.
platform::RgbaImage halve(const platform::RgbaImage& image);

// RGB bytes of an RGBA image (alpha dropped).
std::vector<uint8_t> drop_alpha(const platform::RgbaImage& image);

// The JPEG file of an RGB picture, or "JPEG encoding failed: " + the encoder's text.
platform::Result<std::vector<uint8_t>> encode_jpeg(const std::vector<uint8_t>& rgb, int width,
                                                   int height, int quality);

// Captures through `grabber` (blocking; run it off the async workers) and
// prints its progress lines. Errors: the grabber's texts, "Error: Could not
// find a primary display." or the JPEG encoder's.
platform::Result<std::string> capture_screenshot(platform::ScreenGrabber& grabber);

}  // namespace assistant
