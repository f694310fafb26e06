#pragma once

// A window of our own on the test display, and scoped changes of the
// display's configuration (layout, monitors) that are always undone.

#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "x11/private_x_server.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velanto::x11test {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// Holds one connection for the whole test: an X server without clients
// resets, which would also undo a layout or monitor set-up mid-test.
class TestDisplay {
 public:
  TestDisplay() {
    // A server whose last client just left is resetting and refuses
    // connections for a moment.
    for (int attempt = 0; attempt < 100 && d_ == nullptr && std::getenv("DISPLAY") != nullptr; ++attempt) {
      d_ = XOpenDisplay(nullptr);
      if (d_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  ~TestDisplay() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  Display* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
};

#define VELANTO_REQUIRE_DISPLAY(display)                                    \
  if (!(display)) {                                                         \
    GTEST_SKIP() << "no X display (run the tests under scripts/xvfb.sh)";   \
  }

// Sets a keyboard layout and puts the previous one back.
class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout) {
    const std::string query = run("setxkbmap -query");
    const auto at = query.find("layout:");
    if (at != std::string::npos) {
      previous_ = query.substr(at + 7, query.find('\n', at) - at - 7);
      previous_.erase(0, previous_.find_first_not_of(' '));
    }
    if (previous_.empty()) previous_ = "us";
    ok_ = std::system(("setxkbmap " + layout).c_str()) == 0;
  }
  ~ScopedLayout() { std::system(("setxkbmap " + previous_).c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// Adds RandR monitors (xrandr --setmonitor) and deletes them again.
class ScopedMonitors {
 public:
  // Each entry: name (a leading '*' makes it primary) and "WxH+X+Y".
  explicit ScopedMonitors(std::vector<std::pair<std::string, std::string>> monitors) {
    for (const auto& [name, geometry] : monitors) {
      const auto x = geometry.find('x');
      const auto plus = geometry.find('+');
      const std::string w = geometry.substr(0, x), h = geometry.substr(x + 1, plus - x - 1);
      const std::string mm = w + "/" + std::to_string(std::stoi(w) / 4) + "x" + h + "/" + std::to_string(std::stoi(h) / 4) +
                             geometry.substr(plus);
      ok_ = std::system(("xrandr --setmonitor '" + name + "' " + mm + " none").c_str()) == 0 && ok_;
      names_.push_back(name[0] == '*' ? name.substr(1) : name);
    }
  }
  ~ScopedMonitors() {
    for (const auto& n : names_) std::system(("xrandr --delmonitor '" + n + "' >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> names_;
  bool ok_ = true;
};

inline unsigned long pixelOf(Display* d, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  XColor c{};
  c.red = static_cast<unsigned short>(r * 257);
  c.green = static_cast<unsigned short>(g * 257);
  c.blue = static_cast<unsigned short>(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
  return c.pixel;
}

// An override-redirect window (no window manager needed) that can be
// painted and that receives keyboard and pointer events.
class TestWindow {
 public:
  TestWindow(Display* d, int x, int y, unsigned w, unsigned h) : d_(d) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       ExposureMask | StructureNotifyMask | FocusChangeMask;
    w_ = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    gc_ = XCreateGC(d, w_, 0, nullptr);
    XMapRaised(d, w_);
    waitFor(MapNotify);
    XSetInputFocus(d, w_, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~TestWindow() {
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return w_; }

  void fill(int x, int y, unsigned w, unsigned h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    XSetForeground(d_, gc_, pixelOf(d_, r, g, b));
    XFillRectangle(d_, w_, gc_, x, y, w, h);
    XSync(d_, False);
  }

  void drain() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }

  // Reads events until `done` says so or the deadline passes; keyboard
  // mapping changes are taken in as they arrive.
  void pump(const std::function<bool(const XEvent&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (done(e)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void waitFor(int type) {
    XEvent e;
    do {
      XWindowEvent(d_, w_, StructureNotifyMask, &e);
    } while (e.type != type);
  }

  Display* d_;
  Window w_;
  GC gc_;
};

}  // namespace velanto::x11test
