// The X11 grabber against an Xvfb server that the test starts itself.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <thread>

#include "assistant/screenshot.h"
#include "assistant/xvfb.h"
#include "platform/aead.h"

namespace assistant {
namespace {

// Both sides are odd, so the halved screenshot has to round down: 1367 to 683 and 769 to 384.
constexpr int kWidth = 1367;
constexpr int kHeight = 769;

// Four solid quadrants on the root window, split at an odd column and row.
constexpr int kSplitX = 601;
constexpr int kSplitY = 301;
// The four rectangles cover the screen without gap or overlap: the right-hand ones are 1367 - 601
// = 766 wide, the lower ones 769 - 301 = 468 high.
void draw_quadrants(xvfb_testing::Xvfb& x) {
  x.fill(0, 0, kSplitX, kSplitY, 0xff0000);
  x.fill(kSplitX, 0, kWidth - kSplitX, kSplitY, 0x00ff00);
  x.fill(0, kSplitY, kSplitX, kHeight - kSplitY, 0x0000ff);
  x.fill(kSplitX, kSplitY, kWidth - kSplitX, kHeight - kSplitY, 0xffffff);
}

uint32_t expected_rgb(int x, int y) {
  // Indexed by row, then column, with each comparison used as 0 or 1. The split itself belongs to
  // the right and lower side: (600, 0) is red, (601, 0) is green.
  static const uint32_t colours[2][2] = {{0xff0000, 0x00ff00}, {0x0000ff, 0xffffff}};
  return colours[y >= kSplitY][x >= kSplitX];
}

TEST(X11ScreenGrabber, CapturesTheRootWindowAsRgba) {
  xvfb_testing::Xvfb x(kWidth, kHeight);
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  draw_quadrants(x);
  auto grabber = platform::make_x11_screen_grabber(x.name());

  auto displays = grabber->displays();
  ASSERT_TRUE(displays.ok()) << displays.error();
  ASSERT_FALSE(displays->empty());
  EXPECT_EQ((*displays)[0].x, 0);
  EXPECT_EQ((*displays)[0].y, 0);
  EXPECT_EQ((*displays)[0].width, kWidth);
  EXPECT_EQ((*displays)[0].height, kHeight);

  auto image = grabber->capture((*displays)[0]);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, kWidth);
  ASSERT_EQ(image->height, kHeight);
  // The points sit on both sides of the splits and in the far corner, so a picture shifted by one
  // pixel, or with a wrong row stride, gives a wrong colour at one of them.
  const std::vector<std::pair<int, int>> probes = {
      {0, 0}, {kSplitX - 1, 0}, {kSplitX, 0}, {0, kSplitY}, {kWidth - 1, kHeight - 1},
      {kSplitX, kSplitY - 1}};
  for (auto [px, py] : probes) {
    SCOPED_TRACE(std::to_string(px) + "," + std::to_string(py));
    const uint8_t* p = &image->pixels[(static_cast<size_t>(py) * kWidth + px) * 4];
    uint32_t want = expected_rgb(px, py);
    // Raw pixels are compared exactly, and the order red, green, blue is part of the check:
    // swapped red and blue would fail at (0, 0).
    EXPECT_EQ(p[0], (want >> 16) & 0xff);
    EXPECT_EQ(p[1], (want >> 8) & 0xff);
    EXPECT_EQ(p[2], want & 0xff);
    // Alpha must come out fully opaque, whatever the server keeps in the unused byte.
    EXPECT_EQ(p[3], 255);
  }
}

// Runs the real grabber through the whole chain, so the picture is checked after halving, JPEG
// encoding and base64.
TEST(X11ScreenGrabber, ScreenshotIsTheHalvedJpeg) {
  xvfb_testing::Xvfb x(kWidth, kHeight);
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  draw_quadrants(x);
  auto grabber = platform::make_x11_screen_grabber(x.name());
  testing::internal::CaptureStdout();
  auto shot = capture_screenshot(*grabber);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_NE(out.find("Downsampling from 1367x769 to 683x384\n"), std::string::npos);

  auto bytes = platform::aead::from_base64(*shot);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  std::vector<uint8_t> jpeg(bytes->begin(), bytes->end());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // Fatal, because the buffer below is sized from w and h.
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace), 0);
  EXPECT_EQ(w, 683);
  EXPECT_EQ(h, 384);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // Well inside each quadrant (half coordinates), away from JPEG ringing.
  const std::vector<std::pair<int, int>> probes = {{100, 60}, {500, 60}, {100, 300}, {500, 300}};
  for (auto [hx, hy] : probes) {
    SCOPED_TRACE(std::to_string(hx) + "," + std::to_string(hy));
    // Halving keeps source pixel (2x, 2y), so the expected colour is looked up at doubled
    // coordinates: (500, 60) stands for (1000, 120), which is green.
    uint32_t want = expected_rgb(2 * hx, 2 * hy);
    const uint8_t* p = &rgb[(static_cast<size_t>(hy) * w + hx) * 3];
    EXPECT_NEAR(p[0], static_cast<int>((want >> 16) & 0xff), 6);
    EXPECT_NEAR(p[1], static_cast<int>((want >> 8) & 0xff), 6);
    EXPECT_NEAR(p[2], static_cast<int>(want & 0xff), 6);
  }
}

// GTK's own X errors must reach GTK's handler while a capture runs on a
// worker thread, and a failing capture still reports its error.
TEST(X11ScreenGrabber, CapturesLeaveTheProcessWideErrorHandlerAlone) {
  xvfb_testing::Xvfb x(kWidth, kHeight);
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  auto grabber = platform::make_x11_screen_grabber(x.name());
  // Both are shared between the worker and the test thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> captures{0};
  std::thread worker([&] {
    // Alternately a good capture and one that fails (outside the screen).
    while (!stop) {
      auto good = grabber->capture({0, 0, kWidth, kHeight});
      // Starts at column 1357 and asks for 100 more, past the right edge at 1367, so the server
      // refuses it.
      auto bad = grabber->capture({kWidth - 10, 0, 100, 100});
      // A round counts only if both outcomes were right, so errors must stay with the capture that
      // caused them.
      if (good.ok() && !bad.ok()) ++captures;
    }
  });
  constexpr int kRequests = 150;
  // Runs on this thread while the worker keeps capturing; an error swallowed by a capture would
  // make the count fall short of 150.
  int seen = x.errors_reaching_own_handler(kRequests);
  stop = true;
  // The worker uses locals of this test by reference, and destroying a thread that is still
  // joinable ends the process, so it is joined before any check.
  worker.join();
  // Without a completed round the handler count would prove nothing about captures.
  EXPECT_GT(captures.load(), 0);
  EXPECT_EQ(seen, kRequests);

  auto bad = grabber->capture({kWidth - 10, 0, 100, 100});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to capture display: BadMatch (invalid parameter attributes)");
}

// Making a grabber for a display without a server succeeds; the failure shows up as an error
// result from the first call that needs the connection.
TEST(X11ScreenGrabber, NoServerIsAnErrorText) {
  auto grabber = platform::make_x11_screen_grabber(":249");
  auto displays = grabber->displays();
  ASSERT_FALSE(displays.ok());
  EXPECT_EQ(displays.error(), "Failed to open X display :249");
}

}  // namespace
}  // namespace assistant
