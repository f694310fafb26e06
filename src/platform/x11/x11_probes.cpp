#include "platform/x11/x11_probes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace velanto::platform::x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Xlib reports protocol errors through one process-wide handler; keep ours
// in place only around the one request that may fail.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

bool rootReadable(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  auto* previous = XSetErrorHandler(ignoreXError);
  bool readable = false;
  if (XGetWindowAttributes(display, root, &attributes) != 0 && attributes.width > 0 && attributes.height > 0) {
    if (XImage* image = XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap)) {
      readable = true;
      XDestroyImage(image);
    }
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return readable;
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
