#include <gtest/gtest.h>

#include "capture/frame_changes.h"
#include "platform/monitor_choice.h"
#include "platform/x11/x11_screen_capturer.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"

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

}  // namespace
}  // namespace velanto
