#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velanto::commands {

// The indicator window as the guard commands drive it. Every operation is
// best-effort: the caller ignores failures and goes on with the next step.
class IndicatorWindow {
 public:
  virtual ~IndicatorWindow() = default;
  // Top-left corner in physical pixels of the screen.
  virtual void moveTo(std::int32_t x, std::int32_t y) = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  // Shows the window without asking for focus.
  virtual void show() = 0;
  virtual void hide() = 0;
};

// What the command layer needs of the desktop shell, kept narrow so that the
// commands are tested without a window system.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Broadcasts an event to every window's page.
  virtual void emitToAll(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The window labelled "indicator", or null when there is none.
  virtual IndicatorWindow* findIndicator() = 0;
  // Width of the primary monitor in physical pixels, if the shell knows one.
  virtual std::optional<std::int32_t> primaryMonitorWidth() = 0;
  // The guard was armed, or disarmed: a desktop that grants its screen and
  // input per session (the portal) is asked, or its session closed, here.
  // Disarmed runs before the end is announced, and closes before it returns.
  virtual void sessionArmed() {}
  virtual void sessionDisarmed() {}
  // Runs `task` after `delay` on the thread that serves the commands; may be
  // called from any thread. False where the shell has no loop to run it on
  // (the task is then dropped and the caller answers at once).
  virtual bool post(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)delay;
    (void)task;
    return false;
  }
};

}  // namespace velanto::commands
