#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/screen_capture.h"

namespace velanto::platform::x11 {

// Monitors from XRandR (primary flag included); pictures through XShm, with
// XGetImage when shared memory is not available.
//
// The display connection and the shared-memory image are kept from one
// capture to the next: opening a connection and making, attaching and first
// touching an 8 MB segment cost several times the grab itself, and the stream
// captures fifteen times a second. The monitors are still listed afresh on
// every listing, so a layout change is seen at the next frame. The kept image
// is remade when the captured size changes (the old one is released at once),
// and everything is dropped and reopened when the connection breaks. A
// picture handed out keeps its own image alive: a capture made while an
// earlier picture is still held goes into a new segment, never under it.
// Listings and captures may come from any thread; they take turns.
class X11ScreenCapturer final : public ScreenCapturer {
 public:
  // Shared memory can be switched off to exercise the plain-request path.
  explicit X11ScreenCapturer(bool useSharedMemory = true);
  ~X11ScreenCapturer() override;
  X11ScreenCapturer(const X11ScreenCapturer&) = delete;
  X11ScreenCapturer& operator=(const X11ScreenCapturer&) = delete;

  Result<MonitorList> listMonitors() override;

  // The X server's damage reports, the pointer's moves (XInput2 raw motion)
  // and its image changes (XFixes), heard on a connection and a thread of
  // the watch's own; made at the first call, null where the server lacks
  // DAMAGE or XFIXES.
  ChangeWatch* changeWatch() override;

  // What the capturer holds now and has made so far, for tests.
  struct Holdings {
    bool connected = false;
    bool keptImage = false;
    std::uint32_t keptWidth = 0, keptHeight = 0;
    std::uint64_t connectionsOpened = 0;
    std::uint64_t segmentsMade = 0;
  };
  Holdings holdings() const;

  // Gives the connection and the kept image back now (they are remade on the
  // next listing). Pictures still held keep their own image until released.
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex watchMutex_;
  bool watchTried_ = false;
  std::unique_ptr<ChangeWatch> watch_;
};

}  // namespace velanto::platform::x11
