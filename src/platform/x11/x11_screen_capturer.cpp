#include "platform/x11/x11_screen_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/x_error_trap.h"

namespace velanto::platform::x11 {
namespace {

// One display connection. Every request on it is made under its lock: the
// capturer's calls and the release of a picture may come from different
// threads, and Xlib is not initialised for threads here. The lock is
// recursive because releasing the kept image (which talks to the server)
// happens inside a capture that already holds it.
struct Connection {
  Display* display = nullptr;
  std::recursive_mutex mutex;
  std::atomic<bool> broken{false};
  bool randrChecked = false, hasMonitors = false;
  bool shmChecked = false, hasShm = false;
  // The server's damage reports for the root window, made at the first
  // takeDamage and kept with the connection (the server drops them with it).
  bool damageChecked = false, hasDamage = false;
  bool fixesChecked = false, hasFixes = false;
  int damageEventBase = 0;
  ::Damage damage = 0;
  XserverRegion damaged = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Xlib ends the process when a connection breaks: its default I/O error
// handler exits, and so does each connection's default exit handler. For the
// capturer's own connections both return instead, marking the connection, so
// the next listing opens a new one and the program carries on. Any other
// connection (the toolkit's) still gets the handler that was there before.
std::mutex ownedMutex;
std::set<Display*> owned;
XIOErrorHandler previousIoHandler = nullptr;

int onIoError(Display* d) {
  {
    std::lock_guard<std::mutex> lock(ownedMutex);
    if (owned.contains(d)) return 0;
  }
  return previousIoHandler != nullptr ? previousIoHandler(d) : 0;
}

void markBroken(Display*, void* connection) { static_cast<Connection*>(connection)->broken = true; }

Connection::~Connection() {
  if (display == nullptr) return;
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(ownedMutex);
  owned.erase(display);
}

ConnectionPtr openConnection() {
  static std::once_flag installed;
  std::call_once(installed, [] { previousIoHandler = XSetIOErrorHandler(&onIoError); });
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  auto connection = std::make_shared<Connection>();
  connection->display = d;
  {
    std::lock_guard<std::mutex> lock(ownedMutex);
    owned.insert(d);
  }
  XSetIOErrorExitHandler(d, &markBroken, connection.get());
  return connection;
}

bool usable(const ConnectionPtr& c) { return c && !c->broken; }

// One grabbed image and whatever keeps its pixels alive.
struct Image {
  ConnectionPtr connection;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> converted;

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    std::lock_guard<std::recursive_mutex> lock(connection->mutex);
    Display* d = connection->display;
    const bool talk = !connection->broken;
    if (shared && talk) XShmDetach(d, &shm);
    if (image != nullptr) {
      if (shared) image->data = nullptr;  // not Xlib's to free
      XDestroyImage(image);
    }
    if (shared) {
      // The server lets go of the segment before it is unmapped here.
      if (talk) XSync(d, False);
      shmdt(shm.shmaddr);
    }
  }
};
using ImagePtr = std::shared_ptr<Image>;

// Makes a shared-memory image of w x h; null when that is not possible here
// (no MIT-SHM, a remote display, no segment), so the caller falls back.
ImagePtr makeSharedImage(const ConnectionPtr& connection, unsigned w, unsigned h) {
  Display* d = connection->display;
  if (!connection->shmChecked) {
    connection->hasShm = XShmQueryExtension(d);
    connection->shmChecked = true;
  }
  if (!connection->hasShm) return nullptr;
  auto made = std::make_shared<Image>();
  made->connection = connection;
  made->width = w;
  made->height = h;
  const int screen = DefaultScreen(d);
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &made->shm, w, h);
  if (image == nullptr) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
  made->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (made->shm.shmid < 0) {
    XDestroyImage(image);
    return nullptr;
  }
  void* addr = shmat(made->shm.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(made->shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return nullptr;
  }
  made->shm.shmaddr = static_cast<char*>(addr);
  made->shm.readOnly = False;
  image->data = made->shm.shmaddr;
  bool attached;
  {
    XErrorTrap trap(d);
    XShmAttach(d, &made->shm);
    attached = !trap.failed();
  }
  // The segment goes away with its last user; nothing is left behind on a crash.
  shmctl(made->shm.shmid, IPC_RMID, nullptr);
  if (!attached) {
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(made->shm.shmaddr);
    return nullptr;
  }
  made->image = image;
  made->shared = true;
  return made;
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
void convertToRgba(Image& grab, unsigned w, unsigned h) {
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

}  // namespace

struct X11ScreenCapturer::State {
  std::mutex mutex;  // taken before any connection's lock
  bool useSharedMemory = true;
  ConnectionPtr connection;
  ImagePtr kept;  // the shared-memory image reused from capture to capture
  Holdings counters;

  // Drops the kept image now when it cannot serve a w x h capture on c.
  void dropKeptUnlessFits(const ConnectionPtr& c, unsigned w, unsigned h) {
    if (kept && (kept->connection != c || kept->width != w || kept->height != h)) kept.reset();
  }

  // The image to grab a w x h capture into: the kept one when it fits and no
  // picture still holds it, else a new one (kept for next time when none is).
  ImagePtr sharedImageFor(const ConnectionPtr& c, unsigned w, unsigned h) {
    dropKeptUnlessFits(c, w, h);
    if (kept && kept.use_count() == 1) return kept;
    ImagePtr made = makeSharedImage(c, w, h);
    if (!made) return nullptr;
    ++counters.segmentsMade;
    if (!kept) kept = made;
    return made;
  }

  void release() {
    kept.reset();
    connection.reset();
  }
};

namespace {

class X11Monitor final : public Monitor {
 public:
  X11Monitor(std::shared_ptr<X11ScreenCapturer::State> state, ConnectionPtr connection, int x, int y, unsigned w,
             unsigned h, bool primary)
      : state_(std::move(state)), connection_(std::move(connection)), x_(x), y_(y), w_(w), h_(h), primary_(primary) {}

  Result<bool> isPrimary() const override { return primary_; }
  Result<std::uint32_t> width() const override { return static_cast<std::uint32_t>(w_); }
  Result<std::uint32_t> height() const override { return static_cast<std::uint32_t>(h_); }
  Result<std::int32_t> left() const override { return static_cast<std::int32_t>(x_); }
  Result<std::int32_t> top() const override { return static_cast<std::int32_t>(y_); }

  Result<CapturedPicture> capture() const override {
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    if (!usable(connection_)) return fail("se perdió la conexión con la pantalla X");
    Display* d = connection_->display;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root, &attrs) || connection_->broken) return fail("no se pudo leer la ventana raíz");
    // Only the part of the monitor that lies on the screen can be read.
    const int x0 = std::max(x_, 0), y0 = std::max(y_, 0);
    const int x1 = std::min(x_ + static_cast<int>(w_), attrs.width);
    const int y1 = std::min(y_ + static_cast<int>(h_), attrs.height);
    if (x1 <= x0 || y1 <= y0) return fail("el monitor está fuera de la pantalla");
    const unsigned w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);

    ImagePtr grab;
    if (state_->useSharedMemory) {
      grab = state_->sharedImageFor(connection_, w, h);
      if (grab) {
        XErrorTrap trap(d);
        const Bool ok = XShmGetImage(d, root, grab->image, x0, y0, AllPlanes);
        if (!ok || trap.failed()) {
          // Whatever went wrong, the next capture starts from a new image.
          if (state_->kept == grab) state_->kept.reset();
          grab.reset();
        }
      }
    }
    if (!grab) {
      grab = std::make_shared<Image>();
      grab->connection = connection_;
      XErrorTrap trap(d);
      grab->image = XGetImage(d, root, x0, y0, w, h, AllPlanes, ZPixmap);
      if (grab->image == nullptr || trap.failed()) {
        const std::string why = connection_->broken ? std::string() : trap.message();
        return fail("XGetImage falló" + (why.empty() ? std::string() : ": " + why));
      }
    }

    return pictureOf(std::move(grab), w, h);
  }

  bool capturesAreas() const override { return true; }

  // A part of the screen alone, read into memory of its own: a typed
  // character or a blinking caret is a few kilobytes to copy instead of the
  // whole screen, which is what the shared image is kept for.
  Result<CapturedPicture> captureArea(const PictureRect& area) const override {
    if (!isPartOf(area, w_, h_)) return fail("la zona pedida no está dentro del monitor");
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    if (!usable(connection_)) return fail("se perdió la conexión con la pantalla X");
    Display* d = connection_->display;
    auto grab = std::make_shared<Image>();
    grab->connection = connection_;
    XErrorTrap trap(d);
    // A monitor that lies partly off the screen fails here (BadMatch), and
    // the caller reads the whole of it instead.
    grab->image = XGetImage(d, DefaultRootWindow(d), x_ + area.x, y_ + area.y, area.width, area.height, AllPlanes,
                            ZPixmap);
    if (grab->image == nullptr || trap.failed()) {
      const std::string why = connection_->broken ? std::string() : trap.message();
      return fail("XGetImage falló" + (why.empty() ? std::string() : ": " + why));
    }
    return pictureOf(std::move(grab), area.width, area.height);
  }

  // The X server's damage reports for the root window, which include what
  // every window draws: taken, cleared, and cut to this monitor. Unknown at
  // the first call (nothing was being recorded before) and wherever the
  // server lacks the DAMAGE or XFIXES extension.
  platform::Damage takeDamage() const override {
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    platform::Damage out;
    if (!usable(connection_)) return out;
    Connection& c = *connection_;
    Display* d = c.display;
    if (!c.damageChecked) {
      int errorBase = 0, fixesEvent = 0, fixesError = 0, major = 2, minor = 0;
      c.hasDamage = XDamageQueryExtension(d, &c.damageEventBase, &errorBase) &&
                    XFixesQueryExtension(d, &fixesEvent, &fixesError) && XFixesQueryVersion(d, &major, &minor) &&
                    major >= 2;
      c.damageChecked = !c.broken;
    }
    if (!c.hasDamage) return out;
    if (c.damage == 0) {
      XErrorTrap trap(d);
      c.damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      c.damaged = XFixesCreateRegion(d, nullptr, 0);
      XSync(d, False);
      if (trap.failed()) {
        c.hasDamage = false;
        c.damage = 0;
      }
      return out;
    }
    XErrorTrap trap(d);
    // One notice arrives each time the damage goes from none to some; they
    // say nothing the region does not, and must not pile up unread.
    XEvent event;
    while (XCheckTypedEvent(d, c.damageEventBase + XDamageNotify, &event)) {
    }
    XDamageSubtract(d, c.damage, None, c.damaged);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, c.damaged, &count);
    if (trap.failed() || c.broken) {
      if (rects != nullptr) XFree(rects);
      return out;
    }
    out.known = true;
    for (int i = 0; i < count; ++i) {
      const int x0 = std::max<int>(rects[i].x, x_), y0 = std::max<int>(rects[i].y, y_);
      const int x1 = std::min<int>(rects[i].x + rects[i].width, x_ + static_cast<int>(w_));
      const int y1 = std::min<int>(rects[i].y + rects[i].height, y_ + static_cast<int>(h_));
      if (x1 <= x0 || y1 <= y0) continue;
      out.rects.push_back({x0 - x_, y0 - y_, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
    }
    if (rects != nullptr) XFree(rects);
    return out;
  }

  // The X server keeps the pointer out of every grab; XFixes hands out its
  // image and place.
  std::optional<platform::PointerImage> pointer() const override {
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    if (!usable(connection_)) return std::nullopt;
    Connection& c = *connection_;
    Display* d = c.display;
    if (!c.fixesChecked) {
      int event = 0, error = 0, major = 1, minor = 0;
      c.hasFixes = XFixesQueryExtension(d, &event, &error) && XFixesQueryVersion(d, &major, &minor) && major >= 1;
      c.fixesChecked = !c.broken;
    }
    if (!c.hasFixes) return std::nullopt;
    XErrorTrap trap(d);
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (image == nullptr || trap.failed() || c.broken) {
      if (image != nullptr) XFree(image);
      return std::nullopt;
    }
    platform::PointerImage p;
    p.x = image->x - image->xhot - x_;
    p.y = image->y - image->yhot - y_;
    p.width = image->width;
    p.height = image->height;
    p.serial = image->cursor_serial;
    p.argb.resize(static_cast<std::size_t>(p.width) * p.height);
    // Xlib hands each pixel in an unsigned long, of which the low 32 bits count.
    for (std::size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    const bool off = p.x >= static_cast<int>(w_) || p.y >= static_cast<int>(h_) ||
                     p.x + static_cast<std::int64_t>(p.width) <= 0 || p.y + static_cast<std::int64_t>(p.height) <= 0;
    if (off) return std::nullopt;
    return p;
  }

 private:
  static CapturedPicture pictureOf(ImagePtr grab, unsigned w, unsigned h) {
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
    picture.owner = std::move(grab);
    return picture;
  }

  std::shared_ptr<X11ScreenCapturer::State> state_;
  ConnectionPtr connection_;
  int x_, y_;
  unsigned w_, h_;
  bool primary_;
};

struct MonitorRect {
  int x, y;
  unsigned w, h;
  bool primary;
};

// The monitors as the server has them now; empty when RandR has none.
std::vector<MonitorRect> randrMonitors(Connection& c) {
  std::vector<MonitorRect> rects;
  Display* d = c.display;
  if (!c.randrChecked) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    c.hasMonitors = XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 5));
    c.randrChecked = !c.broken;
  }
  if (!c.hasMonitors) return rects;
  XErrorTrap trap(d);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (monitors != nullptr && !trap.failed()) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      rects.push_back({m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height), m.primary != 0});
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return rects;
}

// Hears what may change the streamed picture: the X server's damage on the
// root window (one notice each time it goes from none to some, so only the
// first change after arming costs anything), the pointer's moves from any
// device (XInput2 raw motion) and its image changes (XFixes). Its own
// connection is read by its own thread, which only passes the word on;
// arm() clears the damage and waits for the server to have done so, so a
// change after arm() returns always reaches the thread.
class X11ChangeWatch final : public ChangeWatch {
 public:
  static std::unique_ptr<X11ChangeWatch> open() {
    ConnectionPtr c = openConnection();
    if (!c) return nullptr;
    Display* d = c->display;
    int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0, major = 2, minor = 0;
    if (!XDamageQueryExtension(d, &damageEvent, &damageError) || !XFixesQueryExtension(d, &fixesEvent, &fixesError) ||
        !XFixesQueryVersion(d, &major, &minor) || major < 2)
      return nullptr;
    auto watch = std::unique_ptr<X11ChangeWatch>(new X11ChangeWatch(c, damageEvent, fixesEvent));
    const Window root = DefaultRootWindow(d);
    {
      XErrorTrap trap(d);
      watch->damage_ = XDamageCreate(d, root, XDamageReportNonEmpty);
      XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
      if (trap.failed()) return nullptr;
    }
    int opcode = 0, event = 0, error = 0, xiMajor = 2, xiMinor = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(d, &xiMajor, &xiMinor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISetMask(bits, XI_RawMotion);
      XErrorTrap trap(d);
      XISelectEvents(d, root, &mask, 1);
      if (!trap.failed()) watch->xiOpcode_ = opcode;
    }
    if (watch->xiOpcode_ < 0) return nullptr;  // a pointer move would go unheard
    if (pipe(watch->wake_) != 0) return nullptr;
    for (int fd : watch->wake_) fcntl(fd, F_SETFL, O_NONBLOCK);
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    return watch;
  }

  ~X11ChangeWatch() override {
    stopping_.store(true);
    nudge();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  bool arm(std::function<void()> changed) override {
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    if (!usable(connection_) || !thread_.joinable()) return false;
    Display* d = connection_->display;
    // Everything heard up to the server's answer happened before arm()
    // returns, so it is the caller's look that finds it: dropped here. But a
    // damage notice among it means the damage is not empty any more and no
    // notice would come for the next change: cleared again.
    for (int round = 0; round < 3; ++round) {
      XErrorTrap trap(d);
      XDamageSubtract(d, damage_, None, None);
      if (trap.failed() || connection_->broken) return false;  // failed() waited for the server
      bool damaged = false;
      while (XEventsQueued(d, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        damaged = damaged || event.type == damageEvent_ + XDamageNotify;
      }
      if (!damaged) {
        armed_ = std::move(changed);
        return true;
      }
    }
    // The screen changes faster than it can be cleared: the call comes at once.
    armed_ = std::move(changed);
    fireNow_ = true;
    nudge();
    return true;
  }

  void disarm() override {
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    armed_ = nullptr;
    fireNow_ = false;
  }

 private:
  X11ChangeWatch(ConnectionPtr c, int damageEvent, int fixesEvent)
      : connection_(std::move(c)), damageEvent_(damageEvent), fixesEvent_(fixesEvent) {}

  void nudge() {
    if (wake_[1] < 0) return;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(wake_[1], &byte, 1);
  }

  void run() {
    Display* d = connection_->display;
    pollfd waits[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_.load()) {
      {
        std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
        if (connection_->broken) break;
        bool now = std::exchange(fireNow_, false);
        while (!connection_->broken && XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          now = now || event.type == damageEvent_ + XDamageNotify || event.type == fixesEvent_ + XFixesCursorNotify ||
                (event.xcookie.type == GenericEvent && event.xcookie.extension == xiOpcode_);
        }
        if (now && armed_) {
          std::function<void()> changed = std::move(armed_);
          armed_ = nullptr;
          changed();
        }
      }
      if (poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    // A broken or closed connection can tell nothing more: nobody waits on it.
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex);
    connection_->broken = true;
    armed_ = nullptr;
  }

  ConnectionPtr connection_;
  int damageEvent_ = 0, fixesEvent_ = 0, xiOpcode_ = -1;
  ::Damage damage_ = 0;
  std::function<void()> armed_;  // under the connection's lock
  bool fireNow_ = false;          // likewise
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

X11ScreenCapturer::X11ScreenCapturer(bool useSharedMemory) : state_(std::make_shared<State>()) {
  state_->useSharedMemory = useSharedMemory;
}

X11ScreenCapturer::~X11ScreenCapturer() {
  watch_.reset();
  release();
}

ChangeWatch* X11ScreenCapturer::changeWatch() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (!watchTried_) {
    watchTried_ = true;
    watch_ = X11ChangeWatch::open();
  }
  return watch_.get();
}

void X11ScreenCapturer::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->release();
}

X11ScreenCapturer::Holdings X11ScreenCapturer::holdings() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Holdings h = state_->counters;
  h.connected = usable(state_->connection);
  h.keptImage = state_->kept != nullptr;
  if (state_->kept) {
    h.keptWidth = state_->kept->width;
    h.keptHeight = state_->kept->height;
  }
  return h;
}

Result<MonitorList> X11ScreenCapturer::listMonitors() {
  std::lock_guard<std::mutex> stateLock(state_->mutex);
  // A broken connection is replaced once within the call: the server may
  // have restarted since the last frame.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!usable(state_->connection)) {
      state_->release();
      state_->connection = openConnection();
      if (!state_->connection) return fail("no se pudo abrir la pantalla X");
      ++state_->counters.connectionsOpened;
    }
    const ConnectionPtr c = state_->connection;
    std::lock_guard<std::recursive_mutex> lock(c->mutex);
    std::vector<MonitorRect> rects = randrMonitors(*c);
    if (rects.empty()) {
      // Without RandR monitors the whole screen is the one monitor (asked of
      // the server: the connection's own figures date from when it opened).
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(c->display, DefaultRootWindow(c->display), &attrs))
        rects.push_back({0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height), true});
    }
    if (c->broken) continue;
    if (rects.empty()) return fail("no se pudo leer la ventana raíz");

    // An image no monitor can use any more is not held on to.
    if (state_->kept) {
      const bool fits = std::any_of(rects.begin(), rects.end(), [&](const MonitorRect& r) {
        return r.w == state_->kept->width && r.h == state_->kept->height;
      });
      if (!fits) state_->kept.reset();
    }
    MonitorList list;
    for (const MonitorRect& r : rects)
      list.push_back(std::make_unique<X11Monitor>(state_, c, r.x, r.y, r.w, r.h, r.primary));
    return list;
  }
  state_->release();
  return fail("se perdió la conexión con la pantalla X");
}

}  // namespace velanto::platform::x11
