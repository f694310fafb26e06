// The local-input monitor on a real X server: what XTest injects through the
// virtual core devices (this program's own input) is not the person's; input
// from any other device is. Xvfb has no hardware, so "another device" here is
// the XTest device of a second master pointer made for the test: to the
// server it is a device of its own, as a second mouse would be.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/x11/x11_local_input.h"
#include "x11/private_x_server.h"

namespace velanto::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Makes the master pointer "Persona" and answers the id of its XTEST slave pointer, or 0.
int personaXTestPointer(Display* display) {
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = const_cast<char*>("Persona");
  add.send_core = True;
  add.enable = True;
  XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(display, False);
  int count = 0;
  int found = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].name && std::strcmp(devices[i].name, "Persona XTEST pointer") == 0) found = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return found;
}

template <class F>
bool waitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(X11LocalInputTest, OnlyInputFromAnotherDeviceThanTheInjectionsIsThePersons) {
  x11test::PrivateXServer server("640x480x24");
  ASSERT_FALSE(server.display().empty());
  X11LocalInputMonitor monitor(server.display());
  ASSERT_TRUE(monitor.tellsLocalFromInjected());
  EXPECT_FALSE(monitor.lastLocalActivity().has_value());

  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  const int persona = personaXTestPointer(display);
  ASSERT_NE(persona, 0);
  XDevice* device = XOpenDevice(display, static_cast<XID>(persona));
  ASSERT_NE(device, nullptr);

  // What the program itself sends: moves, a click, a key.
  for (int i = 0; i < 20; ++i) XTestFakeMotionEvent(display, 0, 10 + i, 10 + i, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  const KeyCode a = XKeysymToKeycode(display, XStringToKeysym("a"));
  XTestFakeKeyEvent(display, a, True, CurrentTime);
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  // Then the person's hand: one move of the other device. The server hands
  // events over in order, so once the monitor has seen this one it has seen
  // (and left out) every injected one before it.
  const auto before = LocalInputMonitor::Clock::now();
  int axes[2] = {300, 200};
  XTestFakeDeviceMotionEvent(display, device, False, 0, axes, 2, CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(waitFor([&] { return monitor.localEventsSeen() > 0; }));
  EXPECT_EQ(monitor.localEventsSeen(), 1u);
  ASSERT_TRUE(monitor.lastLocalActivity().has_value());
  EXPECT_GE(*monitor.lastLocalActivity(), before);

  XCloseDevice(display, device);
  XCloseDisplay(display);
}

// Xwayland would show the portal's injected input as local: a Wayland
// session gets the monitor that reports nothing, even with an X display.
TEST(X11LocalInputTest, AWaylandSessionGetsNoMonitorEvenWithAnXDisplay) {
  x11test::PrivateXServer server("640x480x24");
  ASSERT_FALSE(server.display().empty());
  x11test::ScopedDisplayEnv display(server.display());
  EXPECT_TRUE(makeLocalInputMonitor()->tellsLocalFromInjected());
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(makeLocalInputMonitor()->tellsLocalFromInjected());
  unsetenv("WAYLAND_DISPLAY");
}

TEST(X11LocalInputTest, WithoutADisplayItReportsNothing) {
  X11LocalInputMonitor monitor(":65000");
  EXPECT_FALSE(monitor.tellsLocalFromInjected());
  EXPECT_FALSE(monitor.lastLocalActivity().has_value());
}

}  // namespace
}  // namespace velanto::platform::x11
