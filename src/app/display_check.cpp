#include "app/display_check.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velanto::app {

bool x11DisplayReachable() {
  // The first Xlib call of the program: input is sent from a thread of its
  // own while capture runs on the event loop, each on its own connection,
  // and Xlib's process-wide state must be ready for that before anything else.
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace velanto::app

namespace velanto::app {

void markSkipTaskbar(void* display, unsigned long window) {
  auto* d = static_cast<Display*>(display);
  if (d == nullptr || window == 0) return;
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom wanted[2] = {XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                    XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(d, window, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(wanted), 2);
  XFlush(d);
}

}  // namespace velanto::app
