#pragma once

#include <functional>
#include <string>

namespace velanto::platform {

// A desktop that grants its screen and its input per session, through a
// dialog of its own (the desktop portal on Wayland). The person's «Permitir»
// in the agent comes first; the system then asks again, and only its answer
// opens the screen and the input to capture and input synthesis.
class DesktopAccess {
 public:
  enum class State {
    Waiting,      // the system's dialog is open
    Active,       // granted: screen and input
    ViewOnly,     // granted: the screen only (the person left input off)
    Refused,      // the person said no in the system's dialog
    Unavailable,  // the desktop offers no such access
    Failed,       // granted, but the stream could not be opened
    Closed,       // ended from the desktop (its own sharing indicator)
  };
  struct Report {
    State state = State::Waiting;
    std::string detail;  // the facility's own words, for a failure
  };
  using Listener = std::function<void(const Report&)>;

  virtual ~DesktopAccess() = default;
  // Asks the desktop for one session. Reports arrive on the caller's event
  // loop: Waiting first, then one of the others; Closed may follow Active or
  // ViewOnly. A begin while one is running ends that one first.
  virtual void begin(Listener listener) = 0;
  // Ends the session (or the pending request) before returning; no report
  // follows, and no input reaches the desktop through it afterwards.
  virtual void end() = 0;
};

}  // namespace velanto::platform
