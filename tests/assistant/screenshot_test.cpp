/*
 * Exercises the path from display list to base64 text with a fake screen in place of a real one.
 * halve is checked alone on pictures whose pixels encode their own position; capture_screenshot is
 * then run whole, and the tests undo its work by decoding the base64 and the JPEG to look at sizes
 * and colours. Progress lines on stdout are part of what is checked, so a test starts capturing
 * stdout before the call and ends it before the first assertion that could return early.
 */
#include "assistant/screenshot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "fakes/fake_screen.h"
#include "platform/aead.h"

namespace assistant {
namespace {

// A pixel whose four channels say where it came from.
platform::RgbaImage coordinate_image(int w, int h) {
  platform::RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // Two bytes per coordinate, low byte first, because the test picture is wider than 255: x =
      // 1366 is stored as 0x56, 0x05.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(x >> 8);
      p[2] = static_cast<uint8_t>(y);
      p[3] = static_cast<uint8_t>(y >> 8);
    }
  }
  return img;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

Decoded decode_jpeg(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace);
  // The buffer can be sized only once the header has given width and height. The pitch of 0 below
  // means tightly packed rows, which is why callers index with (y * width + x) * 3.
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(tj);
  return d;
}

// A fatal assertion cannot be used in a function that returns a value, so bad input records a
// failure and yields an empty vector.
std::vector<uint8_t> base64_decode(const std::string& text) {
  auto bytes = platform::aead::from_base64(text);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

// Halving rounds down: 1367 gives 683 and 769 gives 384, so source column 1366 and row 768 are
// dropped. The last pixel (682, 383) comes from (1364, 766).
TEST(Halve, OddSizedCaptureTakesEverySecondPixel) {
  platform::RgbaImage img = coordinate_image(1367, 769);
  platform::RgbaImage half = halve(img);
  ASSERT_EQ(half.width, 683);
  ASSERT_EQ(half.height, 384);
  ASSERT_EQ(half.pixels.size(), 683u * 384 * 4);
  for (int y = 0; y < half.height; ++y) {
    for (int x = 0; x < half.width; ++x) {
      const uint8_t* p = &half.pixels[(static_cast<size_t>(y) * half.width + x) * 4];
      // Exact equality shows that pixels are picked, not averaged. A fatal assertion stops at the
      // first mismatch instead of reporting up to 262,272 of them.
      ASSERT_EQ(p[0] | (p[1] << 8), 2 * x) << x << "," << y;
      ASSERT_EQ(p[2] | (p[3] << 8), 2 * y) << x << "," << y;
    }
  }
}

// Each side is halved by itself: 1 becomes 0 while 9 becomes 4, and a zero side leaves no pixel
// data.
TEST(Halve, OnePixelWideGivesAnEmptyPicture) {
  platform::RgbaImage half = halve(coordinate_image(1, 9));
  EXPECT_EQ(half.width, 0);
  EXPECT_EQ(half.height, 4);
  EXPECT_TRUE(half.pixels.empty());
}

TEST(CaptureScreenshot, PicksTheDisplayAtTheOriginAndEncodesItHalved) {
  fakes::FakeScreen screen;
  // The display at the origin is listed second, so taking the first entry would fail here.
  screen.displays_ = {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  screen.image_ = fakes::FakeScreen::quadrants(1920, 1080);
  testing::internal::CaptureStdout();
  auto shot = capture_screenshot(screen);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shot.ok()) << shot.error();
  ASSERT_EQ(screen.captured_.size(), 1u);
  EXPECT_EQ(screen.captured_[0].x, 0);

  std::vector<uint8_t> jpeg = base64_decode(*shot);
  Decoded d = decode_jpeg(jpeg);
  EXPECT_EQ(d.width, 960);
  EXPECT_EQ(d.height, 540);
  // Centres of the four quadrants keep their colours (JPEG is lossy).
  auto near = [&](int x, int y, int r, int g, int b) {
    const uint8_t* p = &d.rgb[(static_cast<size_t>(y) * d.width + x) * 3];
    EXPECT_NEAR(p[0], r, 6) << x << "," << y;
    EXPECT_NEAR(p[1], g, 6) << x << "," << y;
    EXPECT_NEAR(p[2], b, 6) << x << "," << y;
  };
  // After halving, a quadrant is 480x270, so the centres lie at 240 or 480 + 240 across and 135 or
  // 270 + 135 down.
  near(240, 135, 255, 0, 0);
  near(720, 135, 0, 255, 0);
  near(240, 405, 0, 0, 255);
  near(720, 405, 255, 255, 255);

  // The size is that of the JPEG, not of the longer base64 text, in whole kilobytes rounded down:
  // 5000 bytes print as 4 KB.
  EXPECT_EQ(out, "Capturing screenshot...\n"
                 "Downsampling from 1920x1080 to 960x540\n"
                 "Downsampled JPEG size: " + std::to_string(jpeg.size() / 1024) + " KB\n"
                 "Screenshot captured, downsampled, and encoded successfully!\n");
  // The result is bare standard base64: a line break or a data URL prefix would bring in a
  // character outside this set.
  EXPECT_EQ(shot->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

// Error texts come through unchanged, and the number of captures shows how far the call got: 0
// when no display was chosen, 1 when the grab itself failed. The first case has one display with
// only y at zero and one with only x at zero, so both must be zero to match.
TEST(CaptureScreenshot, Failures) {
  struct Case {
    std::string name;
    std::vector<platform::Display> displays;
    std::optional<std::string> list_error;
    std::optional<std::string> capture_error;
    platform::RgbaImage image;
    std::string error;
    size_t captures;
  };
  const std::vector<Case> cases = {
      {"no display at the origin", {{1920, 0, 800, 600}, {0, 1, 800, 600}}, {}, {}, {},
       "Error: Could not find a primary display.", 0},
      {"no displays", {}, {}, {}, {}, "Error: Could not find a primary display.", 0},
      {"listing fails", {}, "Failed to open X display :99", {}, {},
       "Failed to open X display :99", 0},
      {"capture fails", {{0, 0, 800, 600}}, {}, "Failed to capture display: BadMatch", {},
       "Failed to capture display: BadMatch", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeScreen screen;
    screen.displays_ = c.displays;
    screen.list_error_ = c.list_error;
    screen.capture_error_ = c.capture_error;
    testing::internal::CaptureStdout();
    auto shot = capture_screenshot(screen);
    // The text is not needed, but the capture must end before the next round starts another.
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), c.error);
    EXPECT_EQ(screen.captured_.size(), c.captures);
  }
}

// A 1x1 screen halves to 0x0. The progress line is still printed and the error comes from the
// encoder, so no earlier size check steps in.
TEST(CaptureScreenshot, TooSmallToHalveFailsInTheEncoder) {
  fakes::FakeScreen screen;
  screen.displays_ = {{0, 0, 1, 1}};
  screen.image_ = fakes::FakeScreen::quadrants(1, 1);
  testing::internal::CaptureStdout();
  auto shot = capture_screenshot(screen);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(shot.ok());
  EXPECT_TRUE(shot.error().starts_with("JPEG encoding failed: ")) << shot.error();
  // Some reason must follow the prefix; its wording is left to the encoder.
  EXPECT_GT(shot.error().size(), std::string("JPEG encoding failed: ").size());
  EXPECT_NE(out.find("Downsampling from 1x1 to 0x0\n"), std::string::npos);
}

}  // namespace
}  // namespace assistant
