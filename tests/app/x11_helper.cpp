/* Small X11 probe for the program test:
 *   x11_helper stack          top-level windows, bottom to top: "0xID mapped|unmapped"
 *   x11_helper close 0xID     asks the window to close, as a title bar's button does
 *   x11_helper clicker        reads "X Y" lines and clicks there with the first button at
 *                             once (no process start per click: timing tests aim to the
 *                             millisecond); answers "clicked" after each
 */
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d || argc < 2) return 2;
  if (strcmp(argv[1], "stack") == 0) {
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      printf("0x%lx %s\n", children[i], a.map_state == IsViewable ? "mapped" : "unmapped");
    }
    if (children) XFree(children);
  } else if (strcmp(argv[1], "close") == 0 && argc == 3) {
    Window w = (Window)strtoul(argv[2], NULL, 0);
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  } else if (strcmp(argv[1], "clicker") == 0) {
    int x = 0, y = 0;
    while (scanf("%d %d", &x, &y) == 2) {
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XSync(d, False);
      printf("clicked\n");
      fflush(stdout);
    }
  } else {
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
