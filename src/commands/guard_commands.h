#pragma once

#include <cstdint>
#include <string>

#include "commands/shell_host.h"
#include "state/session_guard.h"

namespace velanto::commands {

inline constexpr std::string_view kIndicatorUpdateEvent = "velanto-indicator-update";
inline constexpr std::string_view kCutSessionEvent = "velanto-cut-session";
// Where the desktop's own consent stands (the portal's dialog on Wayland):
// {"state": "waiting" | "active" | "view_only" | "refused" | "unavailable" |
// "failed" | "closed"}.
inline constexpr std::string_view kDesktopAccessEvent = "velanto-desktop-access";
inline constexpr std::int32_t kIndicatorWidth = 440;
inline constexpr std::int32_t kIndicatorTop = 12;

// Left edge that centres the indicator on a monitor `monitorWidth` physical
// pixels wide; never negative.
std::int32_t indicatorLeft(std::int32_t monitorWidth);

// Arm, announce, place, raise, show, then ask the desktop for its session
// (ShellHost::sessionArmed). The guard is final before any window work.
void approveSessionBody(state::SessionGuard& guard, ShellHost& shell, std::string sessionId, std::string actorName);

// Disarm, close the desktop's session (ShellHost::sessionDisarmed), announce
// null, hide. Also run by the shell when the main page is
// gone, so that a session never outlives the page that could end it.
void endSessionGuardBody(state::SessionGuard& guard, ShellHost& shell);

}  // namespace velanto::commands
