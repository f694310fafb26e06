/* Watches a cut from the X server's side, for the cut-under-input test.
 *   cut_watch <indicator window> <x> <y> <keys before click> <quiet ms>
 * Takes the input focus with a window of its own (typed text lands there),
 * listens to every key event the server makes (XInput2 raw events on the
 * root window, whoever has the focus), and once <keys before click> key
 * presses were seen clicks at <x>,<y> through XTest, a real pointer click.
 * Prints, one per line:
 *   ready
 *   click                          the click was sent
 *   unmap <ms>                     the indicator window was unmapped, <ms> after the click
 *   after-unmap <n>                key events the server made after the unmap, counted
 *                                  for <quiet ms> (events arrive in the server's order)
 *   keys-before-unmap <n>
 * Exits 0 when it saw all of that, 1 on a timeout, 2 on a setup problem.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {
using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const Window indicator = (Window)strtoul(argv[1], nullptr, 0);
  const int cx = atoi(argv[2]), cy = atoi(argv[3]);
  const long keysBeforeClick = atol(argv[4]);
  const double quietMs = atof(argv[5]);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success)
    return 2;

  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = StructureNotifyMask | KeyPressMask;
  const Window own = XCreateWindow(d, root, 0, 900, 300, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, own);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify && e.xmap.window == own) break;
  }
  XSetInputFocus(d, own, RevertToPointerRoot, CurrentTime);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, root, &mask, 1);
  XSelectInput(d, indicator, StructureNotifyMask);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);

  long presses = 0, afterUnmap = 0, beforeUnmap = 0;
  bool clicked = false, unmapped = false;
  Clock::time_point clickAt{}, unmapAt{};
  const Clock::time_point start = Clock::now();
  while (!unmapped || msSince(unmapAt) < quietMs) {
    if (msSince(start) > 120000 || (clicked && !unmapped && msSince(clickAt) > 30000)) {
      printf("timeout presses=%ld clicked=%d\n", presses, clicked);
      return 1;
    }
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
        const int type = e.xcookie.evtype;
        XFreeEventData(d, &e.xcookie);
        if (type == XI_RawKeyPress) ++presses;
        if (unmapped) {
          ++afterUnmap;
        } else if (clicked) {
          ++beforeUnmap;
        }
      } else if (e.type == UnmapNotify && e.xunmap.window == indicator && clicked && !unmapped) {
        unmapped = true;
        unmapAt = Clock::now();
        printf("unmap %.1f\n", std::chrono::duration<double, std::milli>(unmapAt - clickAt).count());
        fflush(stdout);
      }
    }
    if (!clicked && presses >= keysBeforeClick) {
      XTestFakeMotionEvent(d, -1, cx, cy, CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XFlush(d);
      clickAt = Clock::now();
      clicked = true;
      printf("click\n");
      fflush(stdout);
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 2);
  }
  printf("after-unmap %ld\nkeys-before-unmap %ld\n", afterUnmap, beforeUnmap);
  fflush(stdout);
  XCloseDisplay(d);
  return 0;
}
