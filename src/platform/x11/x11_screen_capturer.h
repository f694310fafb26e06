#pragma once

#include "platform/screen_capture.h"

namespace velanto::platform::x11 {

// Monitors from XRandR (primary flag included); pictures through XShm, with
// XGetImage when shared memory is not available. Opens its own display
// connection per listing: nothing is cached between commands.
class X11ScreenCapturer final : public ScreenCapturer {
 public:
  Result<MonitorList> listMonitors() override;
};

}  // namespace velanto::platform::x11
