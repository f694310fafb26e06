#include "app/display_check.h"

#include <X11/Xlib.h>

namespace velanto::app {

bool x11DisplayReachable() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace velanto::app
