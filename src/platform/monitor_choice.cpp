/*
 * Walks a capturer's listing and moves the chosen monitor out of it, so the caller owns that one
 * and the rest go with the list.
 */
#include "platform/monitor_choice.h"

namespace velanto::platform {

namespace {
constexpr std::uint32_t kFallbackWidth = 1280;
constexpr std::uint32_t kFallbackHeight = 720;
}  // namespace

Result<std::unique_ptr<Monitor>> selectMonitor(ScreenCapturer& capturer) {
  Result<MonitorList> listed = capturer.listMonitors();
  if (!listed.ok()) return fail("No se pudieron listar monitores: " + listed.error());
  for (auto& monitor : listed.value()) {
    Result<bool> primary = monitor->isPrimary();
    // A failed isPrimary() counts as no, so one unreadable monitor does not end the search.
    if (primary.ok() && primary.value()) return std::move(monitor);
  }
  Result<MonitorList> again = capturer.listMonitors();
  // back() on an empty list is undefined, so an empty listing is a failure here.
  if (!again.ok() || again.value().empty()) return fail("No se encontró ningún monitor disponible");
  return std::move(again.value().back());
}

MonitorSize monitorSizeOrFallback(const Monitor& monitor) {
  const Result<std::uint32_t> width = monitor.width();
  const Result<std::uint32_t> height = monitor.height();
  return {width.ok() ? width.value() : kFallbackWidth, height.ok() ? height.value() : kFallbackHeight};
}

}  // namespace velanto::platform
