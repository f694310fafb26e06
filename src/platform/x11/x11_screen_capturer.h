#pragma once

#include "platform/screen_capture.h"

namespace velanto::platform::x11 {

// Monitors from XRandR (primary flag included); pictures through XShm, with
// XGetImage when shared memory is not available. Opens its own display
// connection per listing: nothing is cached between commands.
class X11ScreenCapturer final : public ScreenCapturer {
 public:
  // Shared memory can be switched off to exercise the plain-request path.
  explicit X11ScreenCapturer(bool useSharedMemory = true) : useSharedMemory_(useSharedMemory) {}
  Result<MonitorList> listMonitors() override;

 private:
  bool useSharedMemory_;
};

}  // namespace velanto::platform::x11
