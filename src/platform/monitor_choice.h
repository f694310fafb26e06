#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "platform/screen_capture.h"

namespace velanto::platform {

// The monitor the agent shows and points on, chosen afresh on every call: the
// primary one, else the last of a fresh listing. Capture and pointer mapping
// both ask here, so a pointer command lands on the picture the peer sees.
Result<std::unique_ptr<Monitor>> selectMonitor(ScreenCapturer& capturer);

// A monitor's size where a query that fails counts as 1280 (width) or 720
// (height), each on its own.
struct MonitorSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
MonitorSize monitorSizeOrFallback(const Monitor& monitor);

}  // namespace velanto::platform
