/*
 * Takes a failed open of the input desktop as the sign of the secure desktop.
 */
#include "platform/win32/win32_probes.h"

#include <windows.h>

namespace velanto::platform::win32 {

bool Win32Probes::secureDesktopActive() {
  HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desktop == nullptr) return true;
  CloseDesktop(desktop);
  return false;
}

}  // namespace velanto::platform::win32
