#include <gtest/gtest.h>

#include "platform/x11/x_error_trap.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"

namespace velanto {
namespace {

using platform::x11::XErrorTrap;

TEST(X11ErrorTrap, CatchesErrorsWhileItLivesAndPutsThePreviousHandlerBack) {
  x11test::TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  Display* d = display.get();
  const Window bogus = 0x7FFFFFF;  // no such window

  XErrorHandler before = XSetErrorHandler(nullptr);  // Xlib's default
  XSetErrorHandler(before);
  {
    XErrorTrap trap(d);
    EXPECT_FALSE(trap.failed());
    XMapWindow(d, bogus);
    EXPECT_TRUE(trap.failed());
    EXPECT_NE(trap.message().find("BadWindow"), std::string::npos) << trap.message();
    {
      XErrorTrap inner(d);
      EXPECT_FALSE(inner.failed()) << "an error before the inner trap is not the inner trap's";
      XUnmapWindow(d, bogus);
      EXPECT_TRUE(inner.failed());
    }
  }
  XErrorHandler after = XSetErrorHandler(nullptr);
  XSetErrorHandler(after);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velanto
