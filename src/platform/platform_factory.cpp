/*
 * Binds the platform interfaces to the Windows, X11 or portal classes, mostly at compile time.
 * makePlatform() holds the one choice left to run time: in a build with the portal it asks
 * waylandSession() and takes either the portal's four parts or the three made by the functions
 * above it. In a build without the portal, a Wayland session gets the X11 classes too.
 */
#include "platform/platform_factory.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include "platform/win32/win32_input_synthesizer.h"
#include "platform/win32/win32_probes.h"
#include "platform/win32/win32_screen_capturer.h"
#else
#include "platform/x11/x11_input_synthesizer.h"
#include "platform/x11/x11_probes.h"
#include "platform/x11/x11_screen_capturer.h"
#if defined(VELANTO_WITH_PORTAL)
#include "platform/portal/portal_platform.h"
#endif
#endif

namespace velanto::platform {

#if defined(_WIN32)
std::unique_ptr<ScreenCapturer> makeScreenCapturer() { return std::make_unique<win32::Win32ScreenCapturer>(); }
std::unique_ptr<InputSynthesizer> makeInputSynthesizer() { return std::make_unique<win32::Win32InputSynthesizer>(); }
std::unique_ptr<PlatformProbes> makePlatformProbes() { return std::make_unique<win32::Win32Probes>(); }
bool waylandSession() { return false; }
#else
std::unique_ptr<ScreenCapturer> makeScreenCapturer() { return std::make_unique<x11::X11ScreenCapturer>(); }
std::unique_ptr<InputSynthesizer> makeInputSynthesizer() { return std::make_unique<x11::X11InputSynthesizer>(); }
std::unique_ptr<PlatformProbes> makePlatformProbes() { return std::make_unique<x11::X11Probes>(); }
// Either variable is enough. An empty WAYLAND_DISPLAY counts as unset, and the type must match
// exactly, so "Wayland" with a capital does not count.
bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display != nullptr && *display != '\0') || (type != nullptr && std::strcmp(type, "wayland") == 0);
}
#endif

PlatformSet makePlatform() {
#if defined(VELANTO_WITH_PORTAL)
  // Through Xwayland the X11 layer reads no Wayland window and its input
  // reaches none: on a Wayland session only the portal sees the desktop.
  if (waylandSession()) {
    // The capturer, synthesizer and access share one portal session, so they have to come from the
    // same call.
    portal::PortalPlatform p = portal::makePortalPlatform();
    return PlatformSet{std::move(p.capturer), std::move(p.synthesizer), std::move(p.probes), std::move(p.access)};
  }
#endif
  return PlatformSet{makeScreenCapturer(), makeInputSynthesizer(), makePlatformProbes(), nullptr};
}

}  // namespace velanto::platform
