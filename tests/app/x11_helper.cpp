/* Small X11 probe for the program test:
 *   x11_helper stack          top-level windows, bottom to top: "0xID mapped|unmapped"
 *   x11_helper close 0xID     asks the window to close, as a title bar's button does
 *   x11_helper clicker        reads "X Y" lines and clicks there with the first button at
 *                             once (no process start per click: timing tests aim to the
 *                             millisecond); answers "clicked" after each
 *   x11_helper drop 0xID X Y TYPE DATA
 *                             drags DATA of the MIME type TYPE over window 0xID at root
 *                             position X,Y as another program's drag would (XDND), drops it
 *                             if the window accepts, and prints "accepted" or "refused"
 *   x11_helper keys KEYSYM     counts the presses of the key that types KEYSYM, whoever makes
 *                             them (XInput2 raw events); prints "ready", then for each line
 *                             read answers "count N" with every press the server made before
 *                             that line was read (a round trip orders it)
 */
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

long atom(Display* d, const char* name) { return (long)XInternAtom(d, name, False); }

void sendDnd(Display* d, Window target, Window source, const char* type, long l1, long l2, long l3, long l4) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = (Atom)atom(d, type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)source;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &e);
  XFlush(d);
}

// Waits up to about two seconds for a client message of `type` to `source`,
// answering requests for the dragged data meanwhile.
bool awaitDnd(Display* d, Window source, const char* type, const char* mime, const char* data, XEvent* out) {
  for (int i = 0; i < 200; ++i) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        XSelectionRequestEvent* r = &e.xselectionrequest;
        XEvent reply;
        memset(&reply, 0, sizeof reply);
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = None;
        if (r->target == (Atom)atom(d, mime)) {
          XChangeProperty(d, r->requestor, r->property, r->target, 8, PropModeReplace, (const unsigned char*)data,
                          (int)strlen(data));
          reply.xselection.property = r->property;
        }
        XSendEvent(d, r->requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (e.type == ClientMessage && e.xclient.window == source &&
                 e.xclient.message_type == (Atom)atom(d, type)) {
        *out = e;
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

int dropOn(Display* d, Window target, int x, int y, const char* mime, const char* data) {
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, (Atom)atom(d, "XdndSelection"), source, CurrentTime);
  sendDnd(d, target, source, "XdndEnter", 5L << 24, atom(d, mime), 0, 0);
  sendDnd(d, target, source, "XdndPosition", 0, ((long)x << 16) | y, CurrentTime, atom(d, "XdndActionCopy"));
  XEvent status;
  bool accepted = awaitDnd(d, source, "XdndStatus", mime, data, &status) && (status.xclient.data.l[1] & 1);
  if (!accepted) {
    sendDnd(d, target, source, "XdndLeave", 0, 0, 0, 0);
    printf("refused\n");
    return 0;
  }
  sendDnd(d, target, source, "XdndDrop", 0, CurrentTime, 0, 0);
  XEvent finished;
  awaitDnd(d, source, "XdndFinished", mime, data, &finished);
  printf("accepted\n");
  return 0;
}

}  // namespace

// A move of the pointer of a second master, "Persona", made on first use: to
// the server its XTEST device is a device of its own, like a second mouse,
// and not the one the agent injects through.
int personaMove(Display* d, int x, int y) {
  int count = 0, id = 0;
  for (int pass = 0; pass < 2 && id == 0; ++pass) {
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (devices[i].name && strcmp(devices[i].name, "Persona XTEST pointer") == 0) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    if (id == 0 && pass == 0) {
      XIAddMasterInfo add;
      memset(&add, 0, sizeof add);
      add.type = XIAddMaster;
      add.name = (char*)"Persona";
      add.send_core = True;
      add.enable = True;
      XIChangeHierarchy(d, (XIAnyHierarchyChangeInfo*)&add, 1);
      XSync(d, False);
    }
  }
  if (id == 0) return 1;
  XDevice* device = XOpenDevice(d, (XID)id);
  if (!device) return 1;
  int axes[2] = {x, y};
  XTestFakeDeviceMotionEvent(d, device, False, 0, axes, 2, CurrentTime);
  XSync(d, False);
  XCloseDevice(d, device);
  return 0;
}

// Raw key presses of `code` seen so far, read up to what the server has sent.
long drainPresses(Display* d, int opcode, KeyCode code, long seen) {
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(d, &e.xcookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
    if (e.xcookie.evtype == XI_RawKeyPress && raw->detail == code) ++seen;
    XFreeEventData(d, &e.xcookie);
  }
  return seen;
}

int countKeys(Display* d, const char* keysym) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success)
    return 2;
  const KeySym sym = XStringToKeysym(keysym);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return 2;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  long seen = 0;
  char line[64];
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, -1);
    seen = drainPresses(d, opcode, code, seen);
    if (fds[1].revents == 0) continue;
    if (!fgets(line, sizeof line, stdin)) break;
    // Every event the server made before it answers the round trip is queued
    // ahead of the answer.
    XSync(d, False);
    seen = drainPresses(d, opcode, code, seen);
    printf("count %ld\n", seen);
    fflush(stdout);
  }
  return 0;
}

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
  } else if (strcmp(argv[1], "drop") == 0 && argc == 7) {
    int status = dropOn(d, (Window)strtoul(argv[2], NULL, 0), atoi(argv[3]), atoi(argv[4]), argv[5], argv[6]);
    XCloseDisplay(d);
    return status;
  } else if (strcmp(argv[1], "persona-move") == 0 && argc == 4) {
    int status = personaMove(d, atoi(argv[2]), atoi(argv[3]));
    XCloseDisplay(d);
    return status;
  } else if (strcmp(argv[1], "keys") == 0 && argc == 3) {
    int status = countKeys(d, argv[2]);
    XCloseDisplay(d);
    return status;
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
