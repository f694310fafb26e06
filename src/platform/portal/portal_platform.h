#pragma once

#include <memory>

#include "platform/desktop_access.h"
#include "platform/input_synthesis.h"
#include "platform/platform_probes.h"
#include "platform/screen_capture.h"

namespace velanto::platform::portal {

struct PortalShared;

// The Wayland desktop through the desktop portal: one portal session, begun
// and ended through DesktopAccess, serves both the capturer (the newest
// PipeWire frame of the monitor's stream) and the input synthesizer
// (RemoteDesktop Notify* calls in the stream's coordinates). Outside a
// granted session both refuse.
struct PortalPlatform {
  std::unique_ptr<ScreenCapturer> capturer;
  std::unique_ptr<InputSynthesizer> synthesizer;
  std::unique_ptr<PlatformProbes> probes;
  std::unique_ptr<DesktopAccess> access;
};
PortalPlatform makePortalPlatform();

}  // namespace velanto::platform::portal
