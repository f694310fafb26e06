#pragma once

#include "platform/screen_capture.h"

namespace velanto::platform::win32 {

// Monitors from EnumDisplayMonitors, in the system's order; every query asks
// GetMonitorInfo again, so a monitor that went away answers an error. A
// capture is a GDI BitBlt of the monitor's area of the screen (CAPTUREBLT, so
// layered windows are included) into a top-down 32-bit DIB section, handed
// out without a copy. All geometry is in physical pixels.
class Win32ScreenCapturer final : public ScreenCapturer {
 public:
  Win32ScreenCapturer();
  Result<MonitorList> listMonitors() override;
};

}  // namespace velanto::platform::win32
