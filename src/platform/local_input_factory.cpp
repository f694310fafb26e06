// The operating system's local-input monitor, chosen apart from the other
// platform pieces: it runs for the whole program, whichever capture and
// input backends serve a session.
#include "platform/local_input.h"

#include "platform/platform_factory.h"

#if defined(_WIN32)
#include "platform/win32/win32_local_input.h"
#else
#include "platform/x11/x11_local_input.h"
#endif

namespace velanto::platform {
namespace {

// Where nothing can tell the person's input from the injected: reports
// nothing, so remote input is never held back on a guess.
class NoLocalInputMonitor final : public LocalInputMonitor {
 public:
  std::optional<Clock::time_point> lastLocalActivity() override { return std::nullopt; }
  bool tellsLocalFromInjected() const override { return false; }
};

}  // namespace

#if defined(_WIN32)
std::unique_ptr<LocalInputMonitor> makeLocalInputMonitor() { return std::make_unique<win32::Win32LocalInputMonitor>(); }
#else
// Under a Wayland session the portal hands the person's input and the
// injected input over as one stream: there is no telling them apart. Worse,
// Xwayland would show the portal's injected input as coming from its own
// devices, so an X11 monitor there would take the remote side's moves for
// the person's and hold the remote side back by itself. There the monitor
// reports nothing.
std::unique_ptr<LocalInputMonitor> makeLocalInputMonitor() {
  if (waylandSession()) return std::make_unique<NoLocalInputMonitor>();
  return std::make_unique<x11::X11LocalInputMonitor>();
}
#endif

}  // namespace velanto::platform
