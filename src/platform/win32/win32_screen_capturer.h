#pragma once

#include <cstdint>
#include <memory>

#include "platform/screen_capture.h"

namespace velanto::platform::win32 {

// Monitors from EnumDisplayMonitors, in the system's order; every query asks
// GetMonitorInfo again, so a monitor that went away answers an error. A
// capture is a GDI BitBlt of the monitor's area of the screen (CAPTUREBLT, so
// layered windows are included) into a top-down 32-bit DIB section, handed
// out without a copy. All geometry is in physical pixels.
//
// The memory DC and the DIB section are kept from one capture to the next:
// a fresh 8 MB section costs more to fault in than the copy itself, fifteen
// times a second. The section is remade when the captured size changes (the
// old one is released at once); a picture still held keeps its own section,
// and a capture made meanwhile goes into a new one, never under it. Calls
// may come from any thread; they take turns.
//
// The copy has no cursor in it: the stream draws the pointer from
// GetCursorInfo, the cursor's image made once per cursor with DrawIconEx.
class Win32ScreenCapturer final : public ScreenCapturer {
 public:
  Win32ScreenCapturer();
  ~Win32ScreenCapturer() override;
  Win32ScreenCapturer(const Win32ScreenCapturer&) = delete;
  Win32ScreenCapturer& operator=(const Win32ScreenCapturer&) = delete;

  Result<MonitorList> listMonitors() override;

  // What the capturer holds now and has made so far, for tests.
  struct Holdings {
    bool keptSection = false;
    std::uint32_t keptWidth = 0, keptHeight = 0;
    std::uint64_t sectionsMade = 0;
  };
  Holdings holdings() const;

  // Gives the DC and the kept section back now (remade on the next capture).
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velanto::platform::win32
