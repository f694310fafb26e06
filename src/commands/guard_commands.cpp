/*
 * Switches the session guard on and off and brings the shell in line afterwards, so that the
 * indicator event and window follow a state already settled.
 */
#include "commands/guard_commands.h"

#include <algorithm>
#include <utility>

namespace velanto::commands {

std::int32_t indicatorLeft(std::int32_t monitorWidth) {
  // Widened to 64 bits so the subtraction cannot overflow: 1920 gives 1480 / 2 = 740, while a
  // 400-pixel monitor gives 0.
  const std::int64_t room = std::max<std::int64_t>(0, std::int64_t{monitorWidth} - kIndicatorWidth);
  return static_cast<std::int32_t>(room / 2);
}

void approveSessionBody(state::SessionGuard& guard, ShellHost& shell, std::string sessionId, std::string actorName) {
  const state::SessionMeta meta = guard.approve(std::move(sessionId), std::move(actorName));
  shell.emitToAll(kIndicatorUpdateEvent, state::toJson(meta));
  if (IndicatorWindow* indicator = shell.findIndicator()) {
    if (const auto width = shell.primaryMonitorWidth()) indicator->moveTo(indicatorLeft(*width), kIndicatorTop);
    indicator->setAlwaysOnTop(true);
    indicator->show();
  }
  shell.sessionArmed();
}

void endSessionGuardBody(state::SessionGuard& guard, ShellHost& shell) {
  guard.clear();
  shell.sessionDisarmed();
  shell.emitToAll(kIndicatorUpdateEvent, nullptr);
  if (IndicatorWindow* indicator = shell.findIndicator()) indicator->hide();
}

}  // namespace velanto::commands
