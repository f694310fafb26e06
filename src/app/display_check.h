#pragma once

namespace velanto::app {

// Kept apart: Xlib's macros clash with Qt's headers.
bool x11DisplayReachable();

}  // namespace velanto::app
