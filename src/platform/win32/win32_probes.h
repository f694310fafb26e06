#pragma once

#include "platform/platform_probes.h"

namespace velanto::platform::win32 {

// Windows answers: "windows"; both permissions are always granted on this
// system (nothing to ask); the secure-desktop probe is the only question put
// to the operating system.
class Win32Probes final : public PlatformProbes {
 public:
  std::string osName() const override { return "windows"; }
  PermissionReport permissions() override { return {true, true}; }
  // Opens the input desktop for reading and closes the handle at once. While
  // the secure desktop (an elevation prompt, the lock screen, Ctrl+Alt+Del)
  // is in front a process of the user's session cannot open it, so any
  // failure of the open, whatever its code, means "secure desktop".
  bool secureDesktopActive() override;
};

}  // namespace velanto::platform::win32
