/*
 * Watches raw XInput2 events on a thread of its own and records when the last one came that was
 * not injected through XTest. The constructor sets up the connection, the event selection and the
 * wake pipe, then hands the connection to run(), which closes it on leaving. The two sides share
 * only atomics and the pipe; the destructor sets stopping_, writes a byte to end the wait, and
 * joins before closing the pipe.
 */
#include "platform/x11/x11_local_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string_view>

namespace velanto::platform::x11 {
namespace {

// The slave devices XTest injects through: the virtual core masters' own.
std::set<int> injectionDevices(Display* display) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (devices == nullptr) return ids;
  for (int i = 0; i < count; ++i) {
    // The name may be null, which a string_view must not be built from.
    const std::string_view name = devices[i].name ? devices[i].name : "";
    if (name == "Virtual core XTEST pointer" || name == "Virtual core XTEST keyboard") ids.insert(devices[i].deviceid);
  }
  XIFreeDeviceInfo(devices);
  return ids;
}

}  // namespace

X11LocalInputMonitor::X11LocalInputMonitor(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return;
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  // XIQueryVersion also tells the server which version this client speaks, so it comes before the
  // selection of events.
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawTouchBegin);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  // Has the selection in force before the constructor returns, so input from then on is reported.
  XSync(display, False);
  if (pipe(wake_) != 0) {
    XCloseDisplay(display);
    return;
  }
  watching_ = true;
  thread_ = std::thread([this, display, opcode] { run(display, opcode); });
}

X11LocalInputMonitor::~X11LocalInputMonitor() {
  stopping_.store(true, std::memory_order_release);
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(wake_[1], &byte, 1);
  }
  // The thread polls wake_[0], so the descriptors may be closed only after it has ended.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::optional<LocalInputMonitor::Clock::time_point> X11LocalInputMonitor::lastLocalActivity() {
  const Clock::rep ticks = last_.load(std::memory_order_acquire);
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void X11LocalInputMonitor::run(void* opaque, int opcode) {
  Display* display = static_cast<Display*>(opaque);
  // Read once, when the thread starts.
  const std::set<int> injected = injectionDevices(display);
  pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stopping_.load(std::memory_order_acquire)) {
    // Emptied before each poll: Xlib may already have read events into its own queue, and the
    // socket would no longer signal those.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      // XGetEventData comes last, so a skipped event has no data to free.
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      if (injected.count(raw->sourceid) == 0) {
        last_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        seen_.fetch_add(1, std::memory_order_acq_rel);
      }
      XFreeEventData(display, cookie);
    }
    // An interrupted wait goes back to the loop test, which looks at stopping_ again.
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) break;
    if ((waits[0].revents & (POLLERR | POLLHUP)) != 0) break;
  }
  XCloseDisplay(display);
}

}  // namespace velanto::platform::x11
