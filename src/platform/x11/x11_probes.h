#pragma once

#include "platform/platform_probes.h"

namespace velanto::platform::x11 {

// Linux/X11 answers: "linux"; screen recording when the display opens and
// its root window can be read; accessibility when XTest is present; the
// secure-desktop probe belongs to Windows and answers false here.
class X11Probes final : public PlatformProbes {
 public:
  std::string osName() const override { return "linux"; }
  PermissionReport permissions() override;
  bool secureDesktopActive() override { return false; }
};

}  // namespace velanto::platform::x11
