#pragma once

#include <cstdint>

#include "platform/screen_capture.h"

namespace velanto::input {

struct PixelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPosition&) const = default;
};

// Rounds half away from zero and saturates to the 32-bit range; NaN is 0.
std::int32_t toPixel(double value);

// Where a pointer command lands, on the monitor platform::selectMonitor
// chooses, the one capture shows. Without a monitor x and y are taken as
// desktop pixels whatever `normalized` says.
PixelPosition mapPointerPosition(platform::ScreenCapturer& capturer, double x, double y, bool normalized);

}  // namespace velanto::input
