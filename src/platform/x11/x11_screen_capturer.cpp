#include "platform/x11/x11_screen_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/x11/x_error_trap.h"

namespace velanto::platform::x11 {
namespace {

using DisplayPtr = std::shared_ptr<Display>;

DisplayPtr openDisplay() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  return DisplayPtr(d, [](Display* p) { XCloseDisplay(p); });
}

// One grabbed image and whatever keeps its pixels alive.
struct Grab {
  DisplayPtr display;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  std::vector<std::uint8_t> converted;

  Grab() = default;
  Grab(const Grab&) = delete;
  Grab& operator=(const Grab&) = delete;
  ~Grab() {
    if (shared) XShmDetach(display.get(), &shm);
    if (image != nullptr) {
      if (shared) image->data = nullptr;  // not Xlib's to free
      XDestroyImage(image);
    }
    if (shared) {
      XSync(display.get(), False);
      shmdt(shm.shmaddr);
    }
  }
};

// Grabs through a shared-memory segment; false when that is not possible
// here (no MIT-SHM, a remote display, no segment), so the caller falls back.
bool grabShared(Grab& grab, Window root, int x, int y, unsigned w, unsigned h) {
  Display* d = grab.display.get();
  if (!XShmQueryExtension(d)) return false;
  const int screen = DefaultScreen(d);
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                  &grab.shm, w, h);
  if (image == nullptr) return false;
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
  grab.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (grab.shm.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  void* addr = shmat(grab.shm.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(grab.shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return false;
  }
  grab.shm.shmaddr = static_cast<char*>(addr);
  grab.shm.readOnly = False;
  image->data = grab.shm.shmaddr;
  bool attached;
  {
    XErrorTrap trap(d);
    XShmAttach(d, &grab.shm);
    attached = !trap.failed();
  }
  // The segment goes away with its last user; nothing is left behind on a crash.
  shmctl(grab.shm.shmid, IPC_RMID, nullptr);
  if (!attached) {
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(grab.shm.shmaddr);
    return false;
  }
  grab.image = image;
  grab.shared = true;
  XErrorTrap trap(d);
  const Bool ok = XShmGetImage(d, root, image, x, y, AllPlanes);
  return ok && !trap.failed();
}

int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Any other pixel format is converted to RGBA through the visual's masks.
void convertToRgba(Grab& grab, unsigned w, unsigned h) {
  XImage* img = grab.image;
  grab.converted.resize(static_cast<std::size_t>(w) * h * 4);
  const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  const unsigned long rm = img->red_mask >> rs, gm = img->green_mask >> gs, bm = img->blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long max) {
    return static_cast<std::uint8_t>(max == 0 ? 0 : (v * 255 + max / 2) / max);
  };
  std::uint8_t* out = grab.converted.data();
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x, out += 4) {
      const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      out[0] = scale((p >> rs) & rm, rm);
      out[1] = scale((p >> gs) & gm, gm);
      out[2] = scale((p >> bs) & bm, bm);
      out[3] = 255;
    }
  }
}

class X11Monitor final : public Monitor {
 public:
  X11Monitor(DisplayPtr display, int x, int y, unsigned w, unsigned h, bool primary, bool useSharedMemory)
      : display_(std::move(display)), x_(x), y_(y), w_(w), h_(h), primary_(primary), useSharedMemory_(useSharedMemory) {}

  Result<bool> isPrimary() const override { return primary_; }
  Result<std::uint32_t> width() const override { return static_cast<std::uint32_t>(w_); }
  Result<std::uint32_t> height() const override { return static_cast<std::uint32_t>(h_); }
  Result<std::int32_t> left() const override { return static_cast<std::int32_t>(x_); }
  Result<std::int32_t> top() const override { return static_cast<std::int32_t>(y_); }

  Result<CapturedPicture> capture() const override {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root, &attrs)) return fail("no se pudo leer la ventana raíz");
    // Only the part of the monitor that lies on the screen can be read.
    const int x0 = std::max(x_, 0), y0 = std::max(y_, 0);
    const int x1 = std::min(x_ + static_cast<int>(w_), attrs.width);
    const int y1 = std::min(y_ + static_cast<int>(h_), attrs.height);
    if (x1 <= x0 || y1 <= y0) return fail("el monitor está fuera de la pantalla");
    const unsigned w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);

    auto grab = std::make_shared<Grab>();
    grab->display = display_;
    if (!useSharedMemory_ || !grabShared(*grab, root, x0, y0, w, h)) {
      // Drop a half-made shared grab before trying the plain request.
      grab = std::make_shared<Grab>();
      grab->display = display_;
      XErrorTrap trap(d);
      grab->image = XGetImage(d, root, x0, y0, w, h, AllPlanes, ZPixmap);
      if (grab->image == nullptr || trap.failed()) {
        const std::string why = trap.message();
        return fail("XGetImage falló" + (why.empty() ? std::string() : ": " + why));
      }
    }

    XImage* img = grab->image;
    CapturedPicture picture;
    picture.width = w;
    picture.height = h;
    const bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                      img->green_mask == 0xFF00 && img->blue_mask == 0xFF &&
                      img->bytes_per_line == static_cast<int>(w * 4);
    if (bgrx) {
      picture.order = PixelOrder::Bgra;
      picture.data = reinterpret_cast<const std::uint8_t*>(img->data);
      picture.size = static_cast<std::size_t>(img->bytes_per_line) * h;
    } else {
      convertToRgba(*grab, w, h);
      picture.order = PixelOrder::Rgba;
      picture.data = grab->converted.data();
      picture.size = grab->converted.size();
    }
    picture.owner = grab;
    return picture;
  }

 private:
  DisplayPtr display_;
  int x_, y_;
  unsigned w_, h_;
  bool primary_;
  bool useSharedMemory_;
};

}  // namespace

Result<MonitorList> X11ScreenCapturer::listMonitors() {
  DisplayPtr display = openDisplay();
  if (!display) return fail("no se pudo abrir la pantalla X");
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  MonitorList list;

  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    XErrorTrap trap(d);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    if (monitors != nullptr && !trap.failed()) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        list.push_back(std::make_unique<X11Monitor>(display, m.x, m.y, static_cast<unsigned>(m.width),
                                                    static_cast<unsigned>(m.height), m.primary != 0, useSharedMemory_));
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (list.empty()) {
    // Without RandR monitors the whole screen is the one monitor.
    const int screen = DefaultScreen(d);
    list.push_back(std::make_unique<X11Monitor>(display, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                                static_cast<unsigned>(DisplayHeight(d, screen)), true, useSharedMemory_));
  }
  return list;
}

}  // namespace velanto::platform::x11
