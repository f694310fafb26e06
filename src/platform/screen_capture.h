#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace velanto::platform {

// Byte order of one 4-byte pixel in a captured picture. The fourth byte is
// alpha (or padding) in both orders; it is never used.
enum class PixelOrder { Rgba, Bgra };

// A whole-monitor picture: rows top to bottom, each row directly after the
// previous one, 4 bytes a pixel. `data` stays valid while `owner` lives, so a
// platform can hand out its own buffer (a shared-memory image) without a copy.
struct CapturedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelOrder order = PixelOrder::Rgba;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // bytes reachable from data
  std::shared_ptr<const void> owner;
};

// A rectangle of a monitor's picture, in its pixels.
struct PictureRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// Whether `area` is a part of a width x height picture, not empty.
inline bool isPartOf(const PictureRect& area, std::uint32_t width, std::uint32_t height) {
  return area.x >= 0 && area.y >= 0 && area.width != 0 && area.height != 0 &&
         std::uint64_t(area.x) + area.width <= width && std::uint64_t(area.y) + area.height <= height;
}

// What changed on a monitor since the previous takeDamage of the same
// facility, where the facility is told (the X server's damage reports, a
// compositor that sends no new frame). `known` false: it cannot say, and the
// caller compares pictures itself; `known` with no rectangles: nothing changed
// and a capture would show the same picture again.
struct Damage {
  bool known = false;
  std::vector<PictureRect> rects;
};

// The pointer as the person sees it: its image (ARGB with premultiplied
// alpha, one 32-bit value a pixel, rows top to bottom) and where the image's
// top-left corner lies on the monitor (it may hang over an edge). `serial`
// changes whenever the image does.
struct PointerImage {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> argb;
  std::uint64_t serial = 0;
};

// One monitor of a listing. Every query may fail on its own.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual Result<bool> isPrimary() const = 0;
  virtual Result<std::uint32_t> width() const = 0;
  virtual Result<std::uint32_t> height() const = 0;
  virtual Result<std::int32_t> left() const = 0;  // on the virtual desktop
  virtual Result<std::int32_t> top() const = 0;
  virtual Result<CapturedPicture> capture() const = 0;
  // Whether a part of the picture can be read for less than the whole; then
  // captureArea reads `area` (in the monitor's pixels, inside it) alone.
  virtual bool capturesAreas() const { return false; }
  virtual Result<CapturedPicture> captureArea(const PictureRect& area) const {
    (void)area;
    return fail("this monitor is read whole");
  }
  // Takes (and clears) what changed since the last call; see Damage.
  virtual Damage takeDamage() const { return {}; }
  // The pointer to draw into a streamed picture, where the facility leaves it
  // out of its pictures and can tell; nothing where the pictures already
  // hold it (or the pointer is elsewhere).
  virtual std::optional<PointerImage> pointer() const { return std::nullopt; }
};

using MonitorList = std::vector<std::unique_ptr<Monitor>>;

// Tells when the screen or the pointer may have changed, so that a caller
// holding the current picture can wait for a change instead of looking again
// and again. A call without a change is allowed; a missed change is not.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // Calls `changed` once, from any thread, at the first change after arm()
  // returns; whatever changed before is for the caller to find by looking
  // (after arming, so that nothing falls between the two). Replaces a call
  // not made yet. `changed` must not call back into the watch. False: the
  // watch cannot tell now, and `changed` is never called.
  virtual bool arm(std::function<void()> changed) = 0;
  // Drops the armed call: once disarm() returns it is not made.
  virtual void disarm() = 0;
};

// The screen-capture facility: monitors in the system's order.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual Result<MonitorList> listMonitors() = 0;
  // Where the facility can tell when something changed; null where it cannot
  // (the caller then looks again at its own pace). Owned by the capturer.
  virtual ChangeWatch* changeWatch() { return nullptr; }
};

}  // namespace velanto::platform
