#pragma once

#include <windows.h>

#include <string>

namespace velanto::platform::win32 {

// Makes the process per-monitor DPI-aware once, so that monitor geometry,
// captured pictures and pointer positions are all physical pixels. A host
// that already chose its awareness (Qt does, and so does a manifest) keeps it;
// the operations below also switch their own thread for the length of a call.
void ensureProcessDpiAware();

// Per-monitor DPI awareness for the calling thread while it lives; the
// previous context comes back afterwards.
class ScopedPhysicalPixels {
 public:
  ScopedPhysicalPixels();
  ~ScopedPhysicalPixels();
  ScopedPhysicalPixels(const ScopedPhysicalPixels&) = delete;
  ScopedPhysicalPixels& operator=(const ScopedPhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT previous_;
};

// "<what> falló (código N)" with the calling thread's last error code.
std::string lastErrorText(const char* what);
std::string errorText(const char* what, DWORD code);

}  // namespace velanto::platform::win32
