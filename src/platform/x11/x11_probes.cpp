/*
 * Answers the permission questions by trying things out on a short-lived connection to the default
 * display: it reads a pixel of the root window and asks for the XTest extension. The connection
 * closes when permissions() returns.
 */
#include "platform/x11/x11_probes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

#include "platform/x11/x_error_trap.h"

namespace velanto::platform::x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Reading one pixel of the root window is what capture needs to work.
bool rootReadable(Display* display) {
  XErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  bool readable = false;
  if (XGetWindowAttributes(display, root, &attributes) != 0 && attributes.width > 0 && attributes.height > 0) {
    // A 1 x 1 grab at the origin is enough to learn whether reading is allowed, without
    // transferring a whole screen.
    if (XImage* image = XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap)) {
      readable = true;
      XDestroyImage(image);
    }
  }
  // An X error caught along the way turns the answer to false even if an image came back.
  return readable && !trap.failed();
}

}  // namespace

PermissionReport X11Probes::permissions() {
  PermissionReport report;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return report;
  report.screenRecording = rootReadable(display.get());
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  report.accessibility = XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor) != 0;
  return report;
}

}  // namespace velanto::platform::x11
