// The operating system's local-input monitor, chosen apart from the other
// platform pieces: it runs for the whole program, whichever capture and
// input backends serve a session.
#include "platform/local_input.h"

#if defined(_WIN32)
#include "platform/win32/win32_local_input.h"
#else
#include "platform/x11/x11_local_input.h"
#endif

namespace velanto::platform {

#if defined(_WIN32)
std::unique_ptr<LocalInputMonitor> makeLocalInputMonitor() { return std::make_unique<win32::Win32LocalInputMonitor>(); }
#else
// Under a Wayland session the portal hands the person's input and the
// injected input over as one stream, and X clients see neither: there is no
// telling them apart, and the monitor there reports nothing. Choosing it for
// such sessions belongs with the Wayland backend's choice.
std::unique_ptr<LocalInputMonitor> makeLocalInputMonitor() { return std::make_unique<x11::X11LocalInputMonitor>(); }
#endif

}  // namespace velanto::platform
