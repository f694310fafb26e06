#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace velanto::platform {

// Watches the person's own pointer and keyboard, telling them apart from the
// input this program injects, so that the person's hand always wins over the
// remote side's. Safe to ask from any thread.
class LocalInputMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LocalInputMonitor() = default;
  // When the person last moved, pressed or turned a pointer, or pressed a
  // key, on a device other than the one injection goes through; none when
  // nothing local was seen (or the platform cannot tell, see below).
  virtual std::optional<Clock::time_point> lastLocalActivity() = 0;
  // False where the platform hands local and injected input over as one
  // stream (the Wayland portal): there the monitor never reports anything.
  virtual bool tellsLocalFromInjected() const = 0;
};

// The operating system's monitor, started at once; a monitor that reports
// nothing where the platform has none. Kept apart from the other factory
// functions so that it can be chosen on its own.
std::unique_ptr<LocalInputMonitor> makeLocalInputMonitor();

}  // namespace velanto::platform
