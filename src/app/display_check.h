#pragma once

namespace velanto::app {

// Kept apart: Xlib's macros clash with Qt's headers.
bool x11DisplayReachable();

}  // namespace velanto::app

namespace velanto::app {

// Asks taskbars and pagers to leave a window out, before it is first mapped.
// `display` is the application's Xlib display, `window` its X id.
void markSkipTaskbar(void* display, unsigned long window);

}  // namespace velanto::app
