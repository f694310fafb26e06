#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "fakes/jpeg_inspect.h"

#include "capture/frame_changes.h"
#include "platform/monitor_choice.h"
#include "platform/x11/x11_screen_capturer.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"
#include <X11/extensions/XTest.h>

namespace velanto {
namespace {

using platform::x11::X11ScreenCapturer;
using x11test::TestDisplay;
using x11test::TestWindow;

// The X server's damage reports, as the stream's capture reads them: nothing
// changed is said without a grab, and a change in one corner is that corner.
TEST(X11Damage, ReportsWhatAWindowDrewAndNothingElse) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 40, 80, 120);

  X11ScreenCapturer capturer;
  auto monitor = platform::selectMonitor(capturer);
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_FALSE(monitor.value()->takeDamage().known);  // nothing recorded before the first call
  monitor.value()->takeDamage();  // the server may count the whole screen as damaged at first

  platform::Damage still = monitor.value()->takeDamage();
  EXPECT_TRUE(still.known);
  EXPECT_TRUE(still.rects.empty());

  window.fill(w - 20, h - 10, 20, 10, 250, 250, 250);
  platform::Damage corner = monitor.value()->takeDamage();
  ASSERT_TRUE(corner.known);
  ASSERT_FALSE(corner.rects.empty());
  for (const platform::PictureRect& r : corner.rects) {
    EXPECT_GE(r.x, w - 20);
    EXPECT_GE(r.y, h - 10);
    EXPECT_LE(r.x + static_cast<int>(r.width), w);
    EXPECT_LE(r.y + static_cast<int>(r.height), h);
  }
  // Taken: asked again, nothing.
  EXPECT_TRUE(monitor.value()->takeDamage().rects.empty());
}

TEST(X11Damage, TheStreamGetsOnlyTheChangedCorner) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 40, 80, 120);

  X11ScreenCapturer capturer;
  capture::FrameChanges changes;
  auto first = changes.next(capturer, 0, 88, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().kind, capture::ChangeKind::Whole);
  auto still = changes.next(capturer, 0, 88, first.value().id);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(still.value().kind, capture::ChangeKind::Unchanged);

  window.fill(2, 2, 5, 5, 250, 250, 250);
  auto corner = changes.next(capturer, 0, 88, first.value().id);
  ASSERT_TRUE(corner.ok()) << corner.error();
  ASSERT_EQ(corner.value().kind, capture::ChangeKind::Regions);
  ASSERT_EQ(corner.value().pieces.size(), 1u);
  EXPECT_EQ(corner.value().pieces[0].region, (capture::Region{0, 0, 32, 32}));
}

// A part read alone is that part of the whole; the stream that reads only
// what the damage names answers as one that reads the whole screen each time.
TEST(X11Damage, APartReadAloneIsThatPartAndTheStreamAnswersAsAWholeReadWould) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 40, 80, 120);
  window.fill(30, 20, 25, 15, 200, 30, 90);

  X11ScreenCapturer reading, wholeReading;
  auto monitor = platform::selectMonitor(reading);
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  ASSERT_TRUE(monitor.value()->capturesAreas());
  auto whole = monitor.value()->capture();
  auto part = monitor.value()->captureArea({20, 10, 50, 40});
  ASSERT_TRUE(whole.ok() && part.ok());
  ASSERT_EQ(part.value().width, 50u);
  ASSERT_EQ(part.value().height, 40u);
  ASSERT_EQ(part.value().order, whole.value().order);
  for (std::uint32_t y = 0; y < 40; ++y) {
    EXPECT_EQ(std::memcmp(part.value().data + std::size_t{y} * 50 * 4,
                          whole.value().data + ((std::size_t{y} + 10) * static_cast<std::size_t>(w) + 20) * 4, 50 * 4),
              0)
        << "row " << y;
  }
  EXPECT_FALSE(monitor.value()->captureArea({w - 10, 0, 20, 10}).ok());

  XWarpPointer(display.get(), 0, DefaultRootWindow(display.get()), 0, 0, 0, 0, 200, 150);
  XSync(display.get(), False);
  capture::FrameChanges parts(std::chrono::hours(1)), wholes(std::chrono::milliseconds(0));
  std::uint64_t held = 0;
  const auto both = [&](const char* step) {
    SCOPED_TRACE(step);
    auto a = parts.next(reading, 0, 88, held, capture::PieceFormat::I420);
    auto b = wholes.next(wholeReading, 0, 88, held, capture::PieceFormat::I420);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().kind, b.value().kind);
    EXPECT_TRUE(a.value().message == b.value().message);
    held = a.value().id;
  };
  both("the first frame");
  both("the damage the first reads leave");
  window.fill(2, 2, 5, 5, 250, 250, 250);
  both("a corner");
  XWarpPointer(display.get(), 0, DefaultRootWindow(display.get()), 0, 0, 0, 0, 12, 12);
  XSync(display.get(), False);
  both("the pointer onto it");
  window.fill(8, 8, 9, 9, 0, 250, 0);
  window.fill(w - 40, h - 30, 33, 21, 250, 250, 0);
  both("a change under the pointer and one far from it");
  XWarpPointer(display.get(), 0, DefaultRootWindow(display.get()), 0, 0, 0, 0, 400, 300);
  XSync(display.get(), False);
  both("the pointer away");
}

// The grab has no pointer in it; the stream draws XFixes' image where the
// pointer is, and a pointer move alone is a change.
TEST(X11Pointer, TheStreamShowsThePointerWhereItIs) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 40, 80, 120);
  XWarpPointer(display.get(), 0, DefaultRootWindow(display.get()), 0, 0, 0, 0, 200, 150);
  XSync(display.get(), False);

  X11ScreenCapturer capturer;
  auto monitor = platform::selectMonitor(capturer);
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  std::optional<platform::PointerImage> pointer = monitor.value()->pointer();
  ASSERT_TRUE(pointer.has_value());
  ASSERT_GT(pointer->width * pointer->height, 0u);
  EXPECT_LE(pointer->x, 200);
  EXPECT_LE(pointer->y, 150);
  EXPECT_GT(pointer->x + static_cast<int>(pointer->width), 200);
  EXPECT_GT(pointer->y + static_cast<int>(pointer->height), 150);

  capture::FrameChanges changes;
  auto first = changes.next(capturer, 0, 95, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  auto bytes = testing::decodeBase64(first.value().frame.dataBase64);
  ASSERT_TRUE(bytes);
  auto picture = testing::decodeJpeg(*bytes);
  ASSERT_TRUE(picture);
  // Every opaque pixel of the pointer's image shows in the picture.
  int opaque = 0, shown = 0;
  for (std::uint32_t j = 0; j < pointer->height; ++j) {
    for (std::uint32_t i = 0; i < pointer->width; ++i) {
      const std::uint32_t argb = pointer->argb[j * pointer->width + i];
      const int x = pointer->x + static_cast<int>(i), y = pointer->y + static_cast<int>(j);
      if ((argb >> 24) != 0xFF || x < 0 || y < 0 || x >= w || y >= h) continue;
      ++opaque;
      const std::uint8_t* px = picture->at(x, y);
      const int dr = std::abs(px[0] - int((argb >> 16) & 0xFF)), dg = std::abs(px[1] - int((argb >> 8) & 0xFF)),
                db = std::abs(px[2] - int(argb & 0xFF));
      if (dr + dg + db < 90) ++shown;
    }
  }
  ASSERT_GT(opaque, 0);
  EXPECT_GE(shown * 10, opaque * 9) << shown << " of " << opaque;

  // Nothing moved: unchanged. The pointer moved: a change.
  auto still = changes.next(capturer, 0, 95, first.value().id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, capture::ChangeKind::Unchanged);
  XWarpPointer(display.get(), 0, DefaultRootWindow(display.get()), 0, 0, 0, 0, 400, 300);
  XSync(display.get(), False);
  auto moved = changes.next(capturer, 0, 95, first.value().id);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value().kind, capture::ChangeKind::Regions);
}


// The wake a held stream capture waits for: counted, and waited for with a bound.
struct Wakes {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  // The count once it reached `n`, or what it is after `bound`.
  int waitFor(int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, bound, [&] { return count >= n; });
    return count;
  }
};

// The watch a still screen's stream waits on: it says nothing while nothing
// changes, and speaks once at a window's drawing and once at a pointer move;
// disarmed, it stays quiet.
TEST(X11ChangeWatch, WakesOnceAtADrawingOrAPointerMoveAndNeverOnAStillScreen) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  Display* d = display.get();
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  TestWindow window(d, 0, 0, w, h);
  window.fill(0, 0, w, h, 40, 80, 120);

  X11ScreenCapturer capturer;
  platform::ChangeWatch* watch = capturer.changeWatch();
  ASSERT_NE(watch, nullptr);
  Wakes wakes;
  const std::chrono::milliseconds quiet(300), bound(5000);

  ASSERT_TRUE(watch->arm(wakes.callback()));
  EXPECT_EQ(wakes.waitFor(1, quiet), 0) << "a still screen woke the watch";
  window.fill(10, 10, 4, 4, 250, 250, 250);
  EXPECT_EQ(wakes.waitFor(1, bound), 1);
  window.fill(20, 20, 4, 4, 250, 0, 0);  // armed once: one wake
  EXPECT_EQ(wakes.waitFor(2, quiet), 1);

  ASSERT_TRUE(watch->arm(wakes.callback()));
  EXPECT_EQ(wakes.waitFor(2, quiet), 1) << "what changed before arming belongs to the caller's own look";
  XTestFakeMotionEvent(d, -1, 300, 200, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(wakes.waitFor(2, bound), 2);

  ASSERT_TRUE(watch->arm(wakes.callback()));
  watch->disarm();
  window.fill(30, 30, 4, 4, 0, 250, 0);
  XTestFakeMotionEvent(d, -1, 310, 210, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(wakes.waitFor(3, quiet), 2);
}

}  // namespace
}  // namespace velanto
