/*
 * Turns one display into base64 JPEG text. capture_screenshot chooses the display, captures it,
 * then passes the pixels through halve, drop_alpha and encode_jpeg; the first step that fails ends
 * the run with its error. The pixel buffers are tightly packed rows, four bytes a pixel before
 * drop_alpha and three after, and each step relies on that layout.
 */
#include "assistant/screenshot.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/aead.h"

namespace assistant {
namespace {

constexpr int kJpegQuality = 50;

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Integer division sets the size: a 5x3 image becomes 2x1, made of source pixels (0,0) and (2,0).
platform::RgbaImage halve(const platform::RgbaImage& image) {
  platform::RgbaImage out;
  out.width = image.width / 2;
  out.height = image.height / 2;
  // The cast comes first so that the product is computed in size_t rather than int.
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  const size_t src_stride = static_cast<size_t>(image.width) * 4;
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* src = image.pixels.data() + static_cast<size_t>(2 * y) * src_stride;
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.width * 4;
    // Source pixel 2x starts at byte 2x * 4, hence x * 8.
    for (int x = 0; x < out.width; ++x) std::memcpy(dst + x * 4, src + x * 8, 4);
  }
  return out;
}

std::vector<uint8_t> drop_alpha(const platform::RgbaImage& image) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) std::memcpy(&rgb[i * 3], &image.pixels[i * 4], 3);
  return rgb;
}

platform::Result<std::vector<uint8_t>> encode_jpeg(const std::vector<uint8_t>& rgb, int width,
                                                   int height, int quality) {
  std::unique_ptr<void, TjCloser> tj(tjInitCompress());
  if (!tj) return platform::err(std::string("JPEG encoding failed: ") + tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 tells TurboJPEG that rows are packed at width * 3 bytes. A null `jpeg` makes it
  // allocate the output itself, which must then be released with tjFree.
  int rc = tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                       TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  // Takes ownership before the result is checked, so the buffer is freed on the error path as
  // well.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0) {
    return platform::err(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  }
  return std::vector<uint8_t>(jpeg, jpeg + size);
}

platform::Result<std::string> capture_screenshot(platform::ScreenGrabber& grabber) {
  print_line("Capturing screenshot...");
  TRY_ASSIGN(std::vector<platform::Display> displays, grabber.displays());
  const platform::Display* primary = nullptr;
  for (const platform::Display& d : displays) {
    if (d.x == 0 && d.y == 0) {
      primary = &d;
      break;
    }
  }
  if (primary == nullptr) return platform::err("Error: Could not find a primary display.");
  TRY_ASSIGN(platform::RgbaImage image, grabber.capture(*primary));

  // Must round as halve does, because the encoder reads w2 * h2 * 3 bytes from the buffer made
  // from `half`.
  const int w2 = image.width / 2;
  const int h2 = image.height / 2;
  print_line("Downsampling from " + std::to_string(image.width) + "x" +
             std::to_string(image.height) + " to " + std::to_string(w2) + "x" +
             std::to_string(h2));
  platform::RgbaImage half = halve(image);
  TRY_ASSIGN(std::vector<uint8_t> jpeg, encode_jpeg(drop_alpha(half), w2, h2, kJpegQuality));
  print_line("Downsampled JPEG size: " + std::to_string(jpeg.size() / 1024) + " KB");
  std::string base64 = platform::aead::to_base64(
      std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  print_line("Screenshot captured, downsampled, and encoded successfully!");
  return base64;
}

}  // namespace assistant
