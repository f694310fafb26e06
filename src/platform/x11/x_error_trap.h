#pragma once

#include <X11/Xlib.h>

#include <string>

namespace velanto::platform::x11 {

// Catches the X errors of the requests made while it lives, instead of
// letting Xlib's default handler end the process. The previous handler is
// put back when the last trap goes, so nothing stays installed. Traps nest,
// and traps of different threads (capture on the event-loop thread, input
// on its own) may overlap: Xlib's handler is one for the whole process, so
// it is installed once for all of them, and each error goes to the
// innermost trap of the thread whose request failed.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Flushes the requests made so far and tells whether any of them failed.
  bool failed();
  // The text of the first error caught, or empty.
  std::string message();

 private:
  static int handle(Display* display, XErrorEvent* event);

  Display* display_;
  XErrorTrap* outer_;
  int errorCode_ = 0;
  int requestCode_ = 0;
};

}  // namespace velanto::platform::x11
