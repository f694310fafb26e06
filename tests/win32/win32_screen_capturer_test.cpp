#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_factory.h"
#include "platform/win32/win32_screen_capturer.h"
#include "test_window.h"

namespace velanto::platform::win32 {
namespace {

using test::TestWindow;

std::unique_ptr<Monitor> primaryMonitor(ScreenCapturer& capturer) {
  auto monitors = capturer.listMonitors();
  if (!monitors) return nullptr;
  for (auto& monitor : monitors.value()) {
    auto primary = monitor->isPrimary();
    if (primary && primary.value()) return std::move(monitor);
  }
  return nullptr;
}

TEST(Win32ScreenCapturer, ListsMonitorsWithOnePrimaryAtTheOrigin) {
  Win32ScreenCapturer capturer;
  auto monitors = capturer.listMonitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors.value().empty());

  int primaries = 0;
  RECT united{};
  for (const auto& monitor : monitors.value()) {
    auto primary = monitor->isPrimary();
    auto left = monitor->left();
    auto top = monitor->top();
    auto width = monitor->width();
    auto height = monitor->height();
    ASSERT_TRUE(primary && left && top && width && height);
    EXPECT_GT(width.value(), 0u);
    EXPECT_GT(height.value(), 0u);
    const RECT area{left.value(), top.value(), left.value() + static_cast<LONG>(width.value()),
                    top.value() + static_cast<LONG>(height.value())};
    UnionRect(&united, &united, &area);
    if (primary.value()) {
      ++primaries;
      // The primary monitor is where the desktop's origin is, with the size
      // the system metrics give for the primary screen.
      EXPECT_EQ(left.value(), 0);
      EXPECT_EQ(top.value(), 0);
      EXPECT_EQ(width.value(), static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
      EXPECT_EQ(height.value(), static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
    }
  }
  EXPECT_EQ(primaries, 1);
  // Together the monitors cover exactly the virtual desktop.
  EXPECT_EQ(united.left, GetSystemMetrics(SM_XVIRTUALSCREEN));
  EXPECT_EQ(united.top, GetSystemMetrics(SM_YVIRTUALSCREEN));
  EXPECT_EQ(united.right - united.left, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(united.bottom - united.top, GetSystemMetrics(SM_CYVIRTUALSCREEN));
}

TEST(Win32ScreenCapturer, MakesTheProcessPerMonitorDpiAware) {
  Win32ScreenCapturer capturer;
  // The process default, not a thread override: new threads (and the
  // host's own windows) see physical pixels too.
  DPI_AWARENESS_CONTEXT context = GetThreadDpiAwarenessContext();
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(context), DPI_AWARENESS_PER_MONITOR_AWARE);
}

// Four known colours in the quadrants of a window of our own.
constexpr COLORREF kQuadrants[4] = {RGB(255, 0, 0), RGB(0, 200, 0), RGB(0, 0, 255), RGB(250, 250, 10)};
constexpr COLORREF kQuadrantsSwapped[4] = {RGB(0, 0, 255), RGB(250, 250, 10), RGB(255, 0, 0), RGB(0, 200, 0)};

TestWindow::Painter quadrants(const COLORREF (&colours)[4]) {
  return [&colours](HDC dc, const RECT& client) {
    const LONG midX = client.right / 2, midY = client.bottom / 2;
    const RECT parts[4] = {{0, 0, midX, midY}, {midX, 0, client.right, midY},
                           {0, midY, midX, client.bottom}, {midX, midY, client.right, client.bottom}};
    for (int i = 0; i < 4; ++i) {
      HBRUSH brush = CreateSolidBrush(colours[i]);
      FillRect(dc, &parts[i], brush);
      DeleteObject(brush);
    }
  };
}

COLORREF pixelAt(const CapturedPicture& picture, LONG x, LONG y) {
  const std::uint8_t* p = picture.data + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return picture.order == PixelOrder::Bgra ? RGB(p[2], p[1], p[0]) : RGB(p[0], p[1], p[2]);
}

// Whether the quadrant centres of `area` in the picture show `colours`.
bool showsQuadrants(const CapturedPicture& picture, const RECT& area, const COLORREF (&colours)[4]) {
  const LONG w = area.right - area.left, h = area.bottom - area.top;
  const POINT centres[4] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
  for (int i = 0; i < 4; ++i) {
    if (pixelAt(picture, area.left + centres[i].x, area.top + centres[i].y) != colours[i]) return false;
  }
  return true;
}

TEST(Win32ScreenCapturer, CapturesWhatAWindowShowsAtItsPlace) {
  Win32ScreenCapturer capturer;
  auto monitor = primaryMonitor(capturer);
  ASSERT_NE(monitor, nullptr);
  const RECT area{140, 90, 140 + 240, 90 + 160};
  TestWindow window(area, quadrants(kQuadrants));
  ASSERT_NE(window.handle(), nullptr);

  // The window reaches the screen asynchronously; capture until it shows.
  CapturedPicture picture;
  bool shown = window.pumpUntil([&] {
    auto captured = monitor->capture();
    if (!captured) return false;
    picture = captured.value();
    return showsQuadrants(picture, area, kQuadrants);
  });
  ASSERT_TRUE(shown) << "the captured picture never showed the window's colours";
  EXPECT_EQ(picture.width, monitor->width().value());
  EXPECT_EQ(picture.height, monitor->height().value());
  EXPECT_GE(picture.size, std::size_t{picture.width} * picture.height * 4);
  // Just outside the window the colours are not the window's.
  EXPECT_NE(pixelAt(picture, area.left - 2, area.top + 5), kQuadrants[0]);

  // Every capture is a new picture of the screen as it is now, and the
  // earlier picture stays as it was while it is held.
  window.repaint(quadrants(kQuadrantsSwapped));
  CapturedPicture later;
  shown = window.pumpUntil([&] {
    auto captured = monitor->capture();
    if (!captured) return false;
    later = captured.value();
    return showsQuadrants(later, area, kQuadrantsSwapped);
  });
  ASSERT_TRUE(shown) << "a later capture did not show the repainted window";
  EXPECT_TRUE(showsQuadrants(picture, area, kQuadrants));
}

TEST(Win32ScreenCapturer, KeepsOneDcAndSectionAcrossCapturesAndLeaksNoGdiObject) {
  Win32ScreenCapturer capturer;
  auto monitor = primaryMonitor(capturer);
  ASSERT_NE(monitor, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(monitor->capture());
  Win32ScreenCapturer::Holdings held = capturer.holdings();
  EXPECT_EQ(held.sectionsMade, 1u);
  EXPECT_TRUE(held.keptSection);
  EXPECT_EQ(held.keptWidth, monitor->width().value());

  {
    // A picture still held is not written under: the next capture gets its own section.
    auto first = monitor->capture();
    auto second = monitor->capture();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.value().data, second.value().data);
    EXPECT_EQ(capturer.holdings().sectionsMade, 2u);
  }

  const DWORD gdiBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  // A whole-screen copy is slow under Wine: a few dozen show a leak as well as a thousand.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(monitor->capture()) << "capture " << i;
  EXPECT_EQ(capturer.holdings().sectionsMade, 2u);
  // Wine does not count GDI objects (it answers 0); Windows does.
  if (gdiBefore != 0) {
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdiBefore);
  }

  capturer.release();
  EXPECT_FALSE(capturer.holdings().keptSection);
  EXPECT_TRUE(monitor->capture()) << "a capture after a release starts afresh";
}

// GDI's copy leaves the cursor out; the stream draws the one the person
// sees, at the place its hot spot points to, and knows a new cursor from a
// pointer that only moved.
TEST(Win32ScreenCapturer, ThePointerIsTheCursorSeenWhereItIs) {
  Win32ScreenCapturer capturer;
  auto monitor = primaryMonitor(capturer);
  ASSERT_NE(monitor, nullptr);
  const RECT area{200, 150, 200 + 240, 150 + 160};
  TestWindow window(area, quadrants(kQuadrants));  // its class cursor is the arrow
  ASSERT_NE(window.handle(), nullptr);
  window.bringToFront();

  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  ICONINFO arrowInfo{};
  ASSERT_TRUE(GetIconInfo(arrow, &arrowInfo));
  if (arrowInfo.hbmColor != nullptr) DeleteObject(arrowInfo.hbmColor);
  if (arrowInfo.hbmMask != nullptr) DeleteObject(arrowInfo.hbmMask);
  const int hotX = static_cast<int>(arrowInfo.xHotspot), hotY = static_cast<int>(arrowInfo.yHotspot);

  // The cursor reaches its place and shape asynchronously.
  std::optional<PointerImage> pointer;
  const auto pointsAt = [&](int x, int y) {
    SetCursor(arrow);
    pointer = monitor->pointer();
    return pointer && pointer->x == x - hotX && pointer->y == y - hotY;
  };
  ASSERT_TRUE(SetCursorPos(260, 210));
  ASSERT_TRUE(window.pumpUntil([&] { return pointsAt(260, 210); }))
      << "no pointer at 260,210: " << (pointer ? std::to_string(pointer->x) + "," + std::to_string(pointer->y) : "none");
  ASSERT_GT(pointer->width * pointer->height, 0u);
  ASSERT_EQ(pointer->argb.size(), std::size_t{pointer->width} * pointer->height);
  // An arrow, not a box: some of its square is the arrow, some shows the screen.
  const auto opaque = std::count_if(pointer->argb.begin(), pointer->argb.end(), [](std::uint32_t p) { return (p >> 24) == 0xFF; });
  const auto clear = std::count_if(pointer->argb.begin(), pointer->argb.end(), [](std::uint32_t p) { return p == 0; });
  EXPECT_GT(opaque, 10);
  EXPECT_GT(clear, 10);
  // Premultiplied: no colour brighter than its coverage.
  for (std::uint32_t p : pointer->argb) {
    const std::uint32_t a = p >> 24;
    ASSERT_LE((p >> 16) & 0xFF, a);
    ASSERT_LE((p >> 8) & 0xFF, a);
    ASSERT_LE(p & 0xFF, a);
  }

  // Moved: the same image somewhere else.
  const std::uint64_t serial = pointer->serial;
  const std::vector<std::uint32_t> image = pointer->argb;
  ASSERT_TRUE(SetCursorPos(330, 260));
  ASSERT_TRUE(window.pumpUntil([&] { return pointsAt(330, 260); }));
  EXPECT_EQ(pointer->serial, serial);
  EXPECT_EQ(pointer->argb, image);

  // Another cursor: a new image.
  HCURSOR cross = LoadCursorW(nullptr, IDC_CROSS);
  const bool changed = window.pumpUntil([&] {
    SetCursor(cross);
    pointer = monitor->pointer();
    return pointer && pointer->serial != serial;
  });
  EXPECT_TRUE(changed) << "a new cursor kept the old image";
  SetCursor(arrow);
}

TEST(Win32Platform, FactoryAnswersForWindows) {
  // The Windows probes (what they answer is in the command tests).
  EXPECT_EQ(makePlatformProbes()->osName(), "windows");
  auto capturer = makeScreenCapturer();
  auto monitors = capturer->listMonitors();
  ASSERT_TRUE(monitors) << monitors.error();
  EXPECT_FALSE(monitors.value().empty());
  auto synthesizer = makeInputSynthesizer();
  auto session = synthesizer->create();
  ASSERT_TRUE(session) << session.error();
}

}  // namespace
}  // namespace velanto::platform::win32
