#pragma once

namespace velanto::app {

// Builds the shell and runs its event loop; ends the process with the loop's
// status (0 after the tray's Quit) or 101 when start-up fails. Never returns.
[[noreturn]] void run();

// The same, answering the status instead of ending the process.
int runShell();

}  // namespace velanto::app
