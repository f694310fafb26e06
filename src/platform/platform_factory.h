#pragma once

#include <memory>

#include "platform/desktop_access.h"
#include "platform/input_synthesis.h"
#include "platform/platform_probes.h"
#include "platform/screen_capture.h"

namespace velanto::platform {

// The one place where the operating system's implementation is chosen.
std::unique_ptr<ScreenCapturer> makeScreenCapturer();
std::unique_ptr<InputSynthesizer> makeInputSynthesizer();
std::unique_ptr<PlatformProbes> makePlatformProbes();

// What the program runs on, chosen when it starts: on Linux a Wayland
// session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland", even with
// DISPLAY also set for Xwayland) goes through the desktop portal, whose
// sessions `access` begins and ends; elsewhere `access` is null and the
// facilities need no per-session grant.
struct PlatformSet {
  std::unique_ptr<ScreenCapturer> capturer;
  std::unique_ptr<InputSynthesizer> synthesizer;
  std::unique_ptr<PlatformProbes> probes;
  std::unique_ptr<DesktopAccess> access;
};
PlatformSet makePlatform();

// Whether the environment names a Wayland session (always false off Linux).
bool waylandSession();

}  // namespace velanto::platform
