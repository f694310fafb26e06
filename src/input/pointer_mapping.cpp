/*
 * Maps a command's x and y to a desktop pixel on the chosen monitor. Positions are worked out in
 * double and leave through toPixel, which does the narrowing to 32 bits.
 */
#include "input/pointer_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/monitor_choice.h"

namespace velanto::input {

std::int32_t toPixel(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // Casting a double outside the target's range is undefined behaviour, so the limits are tested
  // first; infinities end here too.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

PixelPosition mapPointerPosition(platform::ScreenCapturer& capturer, double x, double y, bool normalized) {
  Result<std::unique_ptr<platform::Monitor>> chosen = platform::selectMonitor(capturer);
  if (!chosen.ok()) return {toPixel(x), toPixel(y)};
  const platform::Monitor& m = *chosen.value();
  const Result<std::int32_t> left = m.left();
  const Result<std::int32_t> top = m.top();
  const platform::MonitorSize size = platform::monitorSizeOrFallback(m);
  const double l = left.ok() ? left.value() : 0;
  const double t = top.ok() ? top.value() : 0;
  const double w = size.width;
  const double h = size.height;
  // NaN is passed on because max and min would turn it into 0, the monitor's edge; this way
  // toPixel makes it desktop pixel 0.
  auto unit = [](double v) { return std::isnan(v) ? v : std::min(1.0, std::max(0.0, v)); };
  // With left 1920 and width 1920, x 0.5 gives 1920 + 960 = 2880.
  if (normalized) return {toPixel(l + unit(x) * w), toPixel(t + unit(y) * h)};
  return {toPixel(x + l), toPixel(y + t)};
}

}  // namespace velanto::input
