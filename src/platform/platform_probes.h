#pragma once

#include <string>

namespace velanto::platform {

struct PermissionReport {
  bool screenRecording = false;
  bool accessibility = false;
};

// What the probe commands ask of the operating system.
class PlatformProbes {
 public:
  virtual ~PlatformProbes() = default;
  virtual std::string osName() const = 0;
  virtual PermissionReport permissions() = 0;
  // True while the secure desktop (an elevation prompt, the lock screen) is in front.
  virtual bool secureDesktopActive() = 0;
};

}  // namespace velanto::platform
