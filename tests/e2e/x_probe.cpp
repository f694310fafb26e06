// A small X client for the end-to-end run. It puts a known picture on the
// screen, reports what input reaches it, and repaints a marker on request so
// the time until a remote viewer sees the change can be measured.
//
// Windows (root coordinates):
//   pattern  four solid quadrants (red, green, blue, yellow), each 320 x 180, at 80,300
//   marker   400 x 300 at 1200,300, repainted by "color RRGGBB" on stdin
//   target   500 x 250 at 800,700, white; reports clicks and keys, takes focus on a click
//
//   scroll   620 x 300 at 150,680, unmapped until asked: lines of small text
//            that scroll one line a step, SCROLL_LINES distinct lines round
//   ticker   1280 x 16 at 40,1000, unmapped until asked: one terminal-like
//            line of text rewritten every step (about 1 % of a 1080p screen)
//   flood    the whole screen, unmapped until asked, below the other windows:
//            text scrolling one line a step, so every part of the screen changes
//
// Input, one line each: "color RRGGBB" (repaint the marker), "raise" (back on top),
// "scroll show|hide|run|stop", "scroll set K" (the text at step K),
// "ticker run|stop", "flood run|stop" (shown and stepped, or hidden).
// Every running activity takes one step each 50 ms (20 a second).
// Output, one line each, flushed: "ready", "color <epoch ms>", "button <n> <x> <y>",
// "key <character, or the key's name>", "scrolled <K>" (after "scroll set").
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long epochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

unsigned long pixelOf(Display *dpy, unsigned rgb) {
  XColor c{};
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
  return c.pixel;
}

Window makeWindow(Display *dpy, Window parent, int x, int y, int w, int h, unsigned rgb, const char *name) {
  XSetWindowAttributes attrs{};
  attrs.background_pixel = pixelOf(dpy, rgb);
  attrs.border_pixel = 0;
  Window win = XCreateWindow(dpy, parent, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWBorderPixel, &attrs);
  if (name) XStoreName(dpy, win, name);
  if (parent == DefaultRootWindow(dpy)) {
    // Ask for the exact place even if a window manager were running.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(dpy, win, &hints);
  }
  return win;
}

// A character as UTF-8 (Unicode and Latin-1 keysyms), any other key by its name.
std::string describeKeysym(KeySym sym) {
  unsigned long cp = 0;
  if (sym >= 0x01000020 && sym <= 0x0110ffff) cp = sym - 0x01000000;
  else if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) cp = sym;
  if (cp == 0) {
    const char *name = XKeysymToString(sym);
    return name ? name : "NoSymbol";
  }
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

constexpr int kScrollLines = 12;
constexpr int kScrollStepMs = 50;
const char *const kScrollText[kScrollLines] = {
    "The licences for most software and other practical works are designed",
    "to take away your freedom to share and change the works. By contrast,",
    "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ ()[]{}",
    "int main(int argc, char **argv) { return velanto::app::run(), 0; }",
    "When we speak of free software, we are referring to freedom, not price.",
    "Estimado cliente: su sesión de soporte comenzará en unos segundos.",
    "  if (frame.width != canvas.width) { canvas.width = frame.width; }",
    "To protect your rights, we need to prevent others from denying you",
    "Mon 14 Dec 00:00:01 UTC 2026  load average: 0.52, 0.61, 0.70",
    "these rights or asking you to surrender the rights. Therefore, you",
    "$ cmake --build build -j2 --target velanto-soporte-agent && ctest",
    "certain responsibilities if you distribute copies of the software.",
};

// Draws step k of the scrolling text into the window, off screen first so a
// capture never sees half a step.
void drawScroll(Display *dpy, Window win, Pixmap buffer, GC gc, int k) {
  XSetForeground(dpy, gc, pixelOf(dpy, 0xffffff));
  XFillRectangle(dpy, buffer, gc, 0, 0, 620, 300);
  XSetForeground(dpy, gc, pixelOf(dpy, 0x101010));
  for (int i = 0; i * 16 < 300 + 16; ++i) {
    const char *text = kScrollText[(k + i) % kScrollLines];
    XDrawString(dpy, buffer, gc, 6, 13 + i * 16, text, static_cast<int>(std::strlen(text)));
  }
  XCopyArea(dpy, buffer, win, gc, 0, 0, 620, 300, 0, 0);
  XSync(dpy, False);
}

// Full-screen text in a pixmap one cycle of lines taller than the screen:
// each step copies it in one line further down, so the copy is all the X
// server does per step however big the screen.
struct Flood {
  Window win = 0;
  Pixmap tall = 0;
  int width = 0, height = 0;
  bool running = false;
  int step = 0;
};

Flood makeFlood(Display *dpy, Window root, GC gc) {
  Flood f;
  const int screen = DefaultScreen(dpy);
  f.width = DisplayWidth(dpy, screen);
  f.height = DisplayHeight(dpy, screen);
  f.win = makeWindow(dpy, root, 0, 0, f.width, f.height, 0xffffff, "velanto-e2e-flood");
  const int tallHeight = f.height + kScrollLines * 16;
  f.tall = XCreatePixmap(dpy, f.win, static_cast<unsigned>(f.width), static_cast<unsigned>(tallHeight),
                         static_cast<unsigned>(DefaultDepth(dpy, screen)));
  const unsigned bands[3] = {0xffffff, 0xf0f4ff, 0xfff8e8};
  for (int i = 0; i * 16 < tallHeight; ++i) {
    XSetForeground(dpy, gc, pixelOf(dpy, bands[i % 3]));
    XFillRectangle(dpy, f.tall, gc, 0, i * 16, static_cast<unsigned>(f.width), 16);
    XSetForeground(dpy, gc, pixelOf(dpy, 0x101010));
    for (int x = 6, k = i; x < f.width; x += 640, k += 5) {
      const char *text = kScrollText[k % kScrollLines];
      XDrawString(dpy, f.tall, gc, x, 13 + i * 16, text, static_cast<int>(std::strlen(text)));
    }
  }
  return f;
}

void drawFlood(Display *dpy, Flood &f, GC gc) {
  const int offset = (f.step % kScrollLines) * 16;
  XCopyArea(dpy, f.tall, f.win, gc, 0, offset, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height), 0, 0);
  XSync(dpy, False);
}

// One line of a terminal printing a counter: a changed line per step.
void drawTicker(Display *dpy, Window win, Pixmap buffer, GC gc, int k) {
  char text[160];
  std::snprintf(text, sizeof text, "[%06d] build step %d of 400: compiling src/capture/frame_changes.cpp ... %d%% %s", k,
                k % 400, (k * 7) % 100, kScrollText[k % kScrollLines]);
  XSetForeground(dpy, gc, pixelOf(dpy, 0x1e1e1e));
  XFillRectangle(dpy, buffer, gc, 0, 0, 1280, 16);
  XSetForeground(dpy, gc, pixelOf(dpy, 0xd0d0d0));
  XDrawString(dpy, buffer, gc, 4, 12, text, static_cast<int>(std::strlen(text)));
  XCopyArea(dpy, buffer, win, gc, 0, 0, 1280, 16, 0, 0);
  XSync(dpy, False);
}

}  // namespace

int main() {
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_probe: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);

  const Window pattern = makeWindow(dpy, root, 80, 300, 640, 360, 0x000000, "velanto-e2e-pattern");
  const unsigned quadrant[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  for (int i = 0; i < 4; ++i) {
    Window q = makeWindow(dpy, pattern, (i % 2) * 320, (i / 2) * 180, 320, 180, quadrant[i], nullptr);
    XMapWindow(dpy, q);
  }
  const Window marker = makeWindow(dpy, root, 1200, 300, 400, 300, 0x000000, "velanto-e2e-marker");
  const Window target = makeWindow(dpy, root, 800, 700, 500, 250, 0xffffff, "velanto-e2e-target");
  XSelectInput(dpy, target, KeyPressMask | ButtonPressMask | ExposureMask);
  const Window scroll = makeWindow(dpy, root, 150, 680, 620, 300, 0xffffff, "velanto-e2e-scroll");
  const Pixmap scrollBuffer = XCreatePixmap(dpy, scroll, 620, 300, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
  const GC scrollGc = XCreateGC(dpy, scroll, 0, nullptr);
  if (XFontStruct *font = XLoadQueryFont(dpy, "fixed")) XSetFont(dpy, scrollGc, font->fid);
  int scrollStep = 0;
  bool scrolling = false;
  const Window ticker = makeWindow(dpy, root, 40, 1000, 1280, 16, 0x1e1e1e, "velanto-e2e-ticker");
  const Pixmap tickerBuffer = XCreatePixmap(dpy, ticker, 1280, 16, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
  int tickerStep = 0;
  bool ticking = false;
  // Made on first use: its picture is a screen and more of pixmap in the server.
  Flood flood;

  XMapRaised(dpy, pattern);
  XMapRaised(dpy, marker);
  XMapRaised(dpy, target);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  long long nextStep = 0;
  std::string pending;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress) {
        XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
        std::printf("button %u %d %d\n", ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
        std::fflush(stdout);
      } else if (ev.type == KeyPress) {
        // Text arrives through keycodes remapped on the fly, and Xlib's
        // cached maps do not follow such changes: ask the server what the
        // keycode means now, while the sender still holds the mapping.
        int per = 0;
        KeySym *syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
        KeySym sym = NoSymbol;
        if (syms && per > 0) {
          sym = syms[0];
          if ((ev.xkey.state & ShiftMask) && per > 1 && syms[1] != NoSymbol) sym = syms[1];
        }
        if (syms) XFree(syms);
        std::printf("key %s\n", describeKeysym(sym).c_str());
        std::fflush(stdout);
      }
    }
    // Steps keep their 50 ms rhythm whatever arrives on stdin meanwhile.
    const bool stepping = scrolling || ticking || flood.running;
    int wait = -1;
    if (stepping) {
      const long long now = epochMs();
      if (nextStep == 0) nextStep = now + kScrollStepMs;
      wait = static_cast<int>(std::max(0LL, nextStep - now));
    }
    if (poll(fds, 2, wait) < 0) continue;
    if (stepping && epochMs() >= nextStep) {
      // A step that came late starts the rhythm afresh rather than catching up in a burst.
      nextStep += kScrollStepMs;
      if (const long long now = epochMs(); nextStep <= now) nextStep = now + kScrollStepMs;
      if (scrolling) drawScroll(dpy, scroll, scrollBuffer, scrollGc, ++scrollStep);
      if (ticking) drawTicker(dpy, ticker, tickerBuffer, scrollGc, ++tickerStep);
      if (flood.running) {
        ++flood.step;
        drawFlood(dpy, flood, scrollGc);
      }
    } else if (!stepping) {
      nextStep = 0;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // the driver went away
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "raise") {
          XRaiseWindow(dpy, pattern);
          XRaiseWindow(dpy, marker);
          XRaiseWindow(dpy, target);
          XSync(dpy, False);
        } else if (line == "scroll show") {
          XMapRaised(dpy, scroll);
          drawScroll(dpy, scroll, scrollBuffer, scrollGc, scrollStep);
        } else if (line == "scroll hide") {
          scrolling = false;
          XUnmapWindow(dpy, scroll);
          XSync(dpy, False);
        } else if (line == "scroll run" || line == "scroll stop") {
          scrolling = line == "scroll run";
        } else if (line == "ticker run") {
          ticking = true;
          XMapRaised(dpy, ticker);
          drawTicker(dpy, ticker, tickerBuffer, scrollGc, tickerStep);
        } else if (line == "ticker stop") {
          ticking = false;
          XUnmapWindow(dpy, ticker);
          XSync(dpy, False);
        } else if (line == "flood run") {
          // Under the probe's other windows, so the marker stays in sight.
          if (flood.win == 0) flood = makeFlood(dpy, root, scrollGc);
          flood.running = true;
          XMapWindow(dpy, flood.win);
          XLowerWindow(dpy, flood.win);
          XRaiseWindow(dpy, pattern);
          XRaiseWindow(dpy, marker);
          XRaiseWindow(dpy, target);
          drawFlood(dpy, flood, scrollGc);
        } else if (line == "flood stop") {
          flood.running = false;
          if (flood.win != 0) XUnmapWindow(dpy, flood.win);
          XSync(dpy, False);
        } else if (line.rfind("scroll set ", 0) == 0) {
          scrollStep = std::atoi(line.c_str() + 11);
          drawScroll(dpy, scroll, scrollBuffer, scrollGc, scrollStep);
          std::printf("scrolled %d\n", scrollStep);
          std::fflush(stdout);
        } else if (line.rfind("color ", 0) == 0) {
          const unsigned rgb = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 16));
          XSetWindowBackground(dpy, marker, pixelOf(dpy, rgb));
          XClearWindow(dpy, marker);
          XSync(dpy, False);
          std::printf("color %lld\n", epochMs());
          std::fflush(stdout);
        }
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
