/*
 * Paints known colours on an X screen, grabs them back through X11ScreenCapturer and compares the
 * result with what was painted. Some tests read the raw picture from a monitor's capture() and
 * expect exact channel values; the others go through captureScreenFrame, decode its base64 JPEG
 * and allow a small error per channel. The window has to be painted before the grab and must stay
 * alive through it. One test points DISPLAY at no server to see the error texts, and another
 * starts its own 16-bit server.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture_frame.h"
#include "platform/monitor_choice.h"
#include "fakes/jpeg_inspect.h"
#include "input/apply_remote_input.h"
#include "platform/x11/x11_input_synthesizer.h"
#include "platform/x11/x11_screen_capturer.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"
#include <X11/extensions/Xrandr.h>

namespace velanto {
namespace {

using platform::x11::X11ScreenCapturer;
using x11test::ScopedMonitors;
using x11test::TestDisplay;
using x11test::TestWindow;

struct Rgb {
  std::uint8_t r, g, b;
};
// Indexed by q, whose low bit means right and high bit means bottom: top left, top right, bottom
// left, bottom right. The spots arrays in the tests use the same order. Red and blue differ in
// each colour, so swapped channels would show.
constexpr Rgb kQuadrants[4] = {{230, 20, 20}, {20, 210, 30}, {30, 40, 220}, {250, 240, 10}};

// The screen in four coloured quadrants, with a white 40 x 40 square at (100, 100).
void paintPattern(TestWindow& window, int w, int h) {
  for (int q = 0; q < 4; ++q) {
    // For q = 2 the remainder is 0 and the quotient 1, which gives x = 0 and y = h / 2, the bottom
    // left.
    window.fill(q % 2 ? w / 2 : 0, q / 2 ? h / 2 : 0, w / 2, h / 2, kQuadrants[q].r, kQuadrants[q].g, kQuadrants[q].b);
  }
  // Painted last so that it lies over the top left quadrant, covering pixels 100 to 139 on both
  // axes. The quadrant samples have to miss it: on a 640 x 480 screen the first is (160, 120),
  // right of the square.
  window.fill(100, 100, 40, 40, 255, 255, 255);
}

// Runs the same checks over both grab paths, so neither may differ from the painted screen by even
// one level.
TEST(X11Capture, MonitorPixelsAreTheScreenExactlyWithAndWithoutSharedMemory) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  paintPattern(window, w, h);

  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "XGetImage");
    X11ScreenCapturer capturer(shm);
    Result<std::unique_ptr<platform::Monitor>> monitor = platform::selectMonitor(capturer);
    ASSERT_TRUE(monitor.ok()) << monitor.error();
    Result<platform::CapturedPicture> picture = monitor.value()->capture();
    ASSERT_TRUE(picture.ok()) << picture.error();
    const platform::CapturedPicture& p = picture.value();
    ASSERT_EQ(p.width, static_cast<std::uint32_t>(w));
    ASSERT_EQ(p.height, static_cast<std::uint32_t>(h));
    // At least, not exactly: the buffer may be larger, but at() relies on rows of w * 4 bytes with
    // no padding between them.
    ASSERT_GE(p.size, static_cast<std::size_t>(w) * h * 4);
    auto at = [&](int x, int y) {
      // Widened before the multiplication, so the offset is computed in size_t and not in int.
      const std::uint8_t* px = p.data + (static_cast<std::size_t>(y) * w + x) * 4;
      return p.order == platform::PixelOrder::Bgra ? Rgb{px[2], px[1], px[0]} : Rgb{px[0], px[1], px[2]};
    };
    const int spots[4][2] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (int q = 0; q < 4; ++q) {
      const Rgb c = at(spots[q][0], spots[q][1]);
      EXPECT_EQ(c.r, kQuadrants[q].r);
      EXPECT_EQ(c.g, kQuadrants[q].g);
      EXPECT_EQ(c.b, kQuadrants[q].b);
    }
    const Rgb white = at(120, 120);
    // A channel holds at most 255, so the sum reaches 765 only when all three are full.
    EXPECT_EQ(white.r + white.g + white.b, 3 * 255);
    // Two pixels past the square's last column, 139; red is 230 here and 255 inside, which catches
    // a shifted or skewed picture.
    const Rgb outside = at(141, 120);
    EXPECT_EQ(outside.r, kQuadrants[0].r);
  }
}

TEST(X11Capture, CapturedFrameDecodesToThePatternAtFullSizeAndShrunk) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  paintPattern(window, w, h);

  // Zero sets no limit and keeps the full width; the second pass halves it.
  for (std::uint32_t maxWidth : {0u, static_cast<std::uint32_t>(w / 2)}) {
    SCOPED_TRACE("maxWidth " + std::to_string(maxWidth));
    X11ScreenCapturer capturer;
    Result<capture::CapturedFrame> frame = capture::captureScreenFrame(capturer, maxWidth, 90);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame.value().monitorWidth, static_cast<std::uint32_t>(w));
    EXPECT_EQ(frame.value().monitorHeight, static_cast<std::uint32_t>(h));
    const int ow = maxWidth ? w / 2 : w;
    // The height follows the reduced width and is cut down, not rounded: 1365 x 768 limited to 682
    // gives 682 * 768 / 1365 = 383, not 384.
    const int oh = maxWidth ? static_cast<int>(static_cast<std::int64_t>(w / 2) * h / w) : h;
    EXPECT_EQ(frame.value().width, static_cast<std::uint32_t>(ow));
    EXPECT_EQ(frame.value().height, static_cast<std::uint32_t>(oh));
    auto bytes = testing::decodeBase64(frame.value().dataBase64);
    ASSERT_TRUE(bytes.has_value());
    auto decoded = testing::decodeJpeg(*bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, ow);
    ASSERT_EQ(decoded->height, oh);
    const int spots[4][2] = {{ow / 4, oh / 4}, {3 * ow / 4, oh / 4}, {ow / 4, 3 * oh / 4}, {3 * ow / 4, 3 * oh / 4}};
    for (int q = 0; q < 4; ++q) {
      const std::uint8_t* px = decoded->at(spots[q][0], spots[q][1]);
      // JPEG is lossy, so each channel may be off by up to 8.
      EXPECT_NEAR(px[0], kQuadrants[q].r, 8) << "quadrant " << q;
      EXPECT_NEAR(px[1], kQuadrants[q].g, 8) << "quadrant " << q;
      EXPECT_NEAR(px[2], kQuadrants[q].b, 8) << "quadrant " << q;
    }
    // The white square, scaled with the picture.
    const double s = static_cast<double>(ow) / w;
    // The square's centre moves with the scale: at half width (120, 120) becomes (60, 60).
    const std::uint8_t* square = decoded->at(static_cast<int>(120 * s), static_cast<int>(120 * s));
    EXPECT_GT(square[0] + square[1] + square[2], 3 * 235);
  }
}

TEST(X11Capture, TheSecondMonitorIsCapturedWhenItIsPrimary) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w / 2, h, 200, 30, 30);
  window.fill(w / 2, 0, w - w / 2, h, 30, 30, 200);
  const std::string half = std::to_string(w / 2) + "x" + std::to_string(h);

  {
    // The leading asterisk marks the primary monitor. On a 1280 x 720 screen the right one is
    // 640x720+640+0.
    ScopedMonitors monitors({{"velanto-left", half + "+0+0"}, {"*velanto-right", half + "+" + std::to_string(w / 2) + "+0"}});
    ASSERT_TRUE(monitors.ok());
    X11ScreenCapturer capturer;
    Result<platform::MonitorList> listed = capturer.listMonitors();
    ASSERT_TRUE(listed.ok());
    ASSERT_GE(listed.value().size(), 2u);
    Result<capture::CapturedFrame> frame = capture::captureScreenFrame(capturer, 0, 90);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame.value().width, static_cast<std::uint32_t>(w / 2));
    EXPECT_EQ(frame.value().monitorWidth, static_cast<std::uint32_t>(w / 2));
    auto decoded = testing::decodeJpeg(*testing::decodeBase64(frame.value().dataBase64));
    ASSERT_TRUE(decoded.has_value());
    // The right half is blue, so a grab of the left monitor or from the wrong offset would come
    // out red.
    const std::uint8_t* px = decoded->at(decoded->width / 2, decoded->height / 2);
    EXPECT_NEAR(px[0], 30, 8);
    EXPECT_NEAR(px[2], 200, 8);
  }
  {
    // With no monitor primary the last one listed is captured.
    ScopedMonitors monitors({{"velanto-left", half + "+0+0"}, {"velanto-right", half + "+" + std::to_string(w / 2) + "+0"}});
    ASSERT_TRUE(monitors.ok());
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display.get(), DefaultRootWindow(display.get()), True, &count);
    ASSERT_GT(count, 0);
    bool anyPrimary = false;
    for (int i = 0; i < count; ++i) anyPrimary = anyPrimary || info[i].primary;
    // Copied out because the array is freed on the next line, while the width and x are still
    // needed below.
    const XRRMonitorInfo last = info[count - 1];
    XRRFreeMonitors(info);
    // A primary monitor would be chosen ahead of the last one, and the expectation below would not
    // apply.
    if (anyPrimary) GTEST_SKIP() << "the display keeps a primary monitor of its own";
    X11ScreenCapturer capturer;
    Result<capture::CapturedFrame> frame = capture::captureScreenFrame(capturer, 0, 90);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame.value().width, static_cast<std::uint32_t>(last.width));
    auto decoded = testing::decodeJpeg(*testing::decodeBase64(frame.value().dataBase64));
    ASSERT_TRUE(decoded.has_value());
    // A quarter of the way in, not the centre: if the last monitor spans the whole screen, its
    // centre lies on the seam between red and blue, while this point is still in the red half.
    const std::uint8_t* px = decoded->at(decoded->width / 4, decoded->height / 2);
    const bool leftHalf = last.x < w / 2;
    EXPECT_NEAR(px[0], leftHalf ? 200 : 30, 8);
  }
}

}  // namespace
}  // namespace velanto

namespace velanto {
namespace {

// Building the capturer and the synthesizer reports nothing; the failure comes back as an error
// from the first call that needs the display. Only the prefix is compared, leaving the detail
// after it free.
TEST(X11Unavailable, CaptureAndInputReportTheirFailureTexts) {
  x11test::ScopedDisplayEnv none(":65000");  // no such server
  X11ScreenCapturer capturer;
  Result<capture::CapturedFrame> frame = capture::captureScreenFrame(capturer, 2560, 88);
  ASSERT_FALSE(frame.ok());
  EXPECT_TRUE(frame.error().starts_with("No se pudieron listar monitores: ")) << frame.error();

  platform::x11::X11InputSynthesizer input;
  // The capturer passed in has just failed too, yet the error expected here is the input one.
  Result<void> move = input::applyRemoteInput(capturer, input, input::MouseMove{1, 2, false});
  ASSERT_FALSE(move.ok());
  EXPECT_TRUE(move.error().starts_with("No se pudo inicializar input: ")) << move.error();
}

}  // namespace
}  // namespace velanto

namespace velanto {
namespace {

TEST(X11Capture, SixteenBitScreensAreConvertedToRgb) {
  x11test::PrivateXServer server("64x48x16");
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  {
    // Set before anything below connects. The inner block also ends before the server does, so the
    // window, display and capturers are gone when it is stopped.
    x11test::ScopedDisplayEnv onServer(server.display());
    x11test::TestDisplay display;
    ASSERT_TRUE(display);
    // Without a 16-bit default depth the conversion would not be exercised.
    ASSERT_EQ(DefaultDepth(display.get(), 0), 16);
    TestWindow window(display.get(), 0, 0, 64, 48);
    window.fill(0, 0, 32, 48, 255, 0, 0);
    window.fill(32, 0, 32, 48, 0, 0, 255);
    for (bool shm : {true, false}) {
      X11ScreenCapturer capturer(shm);
      Result<std::unique_ptr<platform::Monitor>> monitor = platform::selectMonitor(capturer);
      ASSERT_TRUE(monitor.ok()) << monitor.error();
      Result<platform::CapturedPicture> picture = monitor.value()->capture();
      ASSERT_TRUE(picture.ok()) << picture.error();
      const platform::CapturedPicture& p = picture.value();
      ASSERT_EQ(p.order, platform::PixelOrder::Rgba);
      ASSERT_GE(p.size, 64u * 48u * 4u);
      // Row 10, column 5, in the red half: (640 + 5) * 4 = byte 2580. Column 50 below is in the
      // blue half.
      const std::uint8_t* red = p.data + (10 * 64 + 5) * 4;
      const std::uint8_t* blue = p.data + (10 * 64 + 50) * 4;
      // Full red has to widen to 255; merely shifting a 5-bit 31 left by three would give 248.
      EXPECT_EQ(red[0], 255);
      EXPECT_EQ(red[1], 0);
      EXPECT_EQ(red[2], 0);
      EXPECT_EQ(blue[0], 0);
      EXPECT_EQ(blue[2], 255);
    }
  }
}

}  // namespace
}  // namespace velanto
