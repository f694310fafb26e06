/*
 * Switches the process once, and a thread for the length of a scope, to physical pixels, trying
 * the older per-monitor mode when V2 is refused. Also words Win32 failures with their code.
 */
#include "platform/win32/win32_support.h"

#include <mutex>

namespace velanto::platform::win32 {

void ensureProcessDpiAware() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
    // ERROR_ACCESS_DENIED: the awareness was already set (manifest or host).
    if (GetLastError() != ERROR_ACCESS_DENIED) SetProcessDPIAware();
  });
}

ScopedPhysicalPixels::ScopedPhysicalPixels()
    : previous_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
  if (previous_ == nullptr) previous_ = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
}

ScopedPhysicalPixels::~ScopedPhysicalPixels() {
  // Null means both contexts were refused, so there is nothing to restore.
  if (previous_ != nullptr) SetThreadDpiAwarenessContext(previous_);
}

std::string errorText(const char* what, DWORD code) {
  return std::string(what) + " falló (código " + std::to_string(code) + ")";
}

// Call it right after the failure, before another API call replaces the code.
std::string lastErrorText(const char* what) { return errorText(what, GetLastError()); }

}  // namespace velanto::platform::win32
