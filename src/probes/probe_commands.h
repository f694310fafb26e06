#pragma once

#include <nlohmann/json.hpp>

#include "platform/platform_probes.h"

namespace velanto::probes {

// {"os": ...}
nlohmann::ordered_json platformInfo(platform::PlatformProbes& probes);
// {"os", "screen_recording", "accessibility", "all_granted"} in that order.
nlohmann::ordered_json permissionStatus(platform::PlatformProbes& probes);
// True while the secure desktop is in front.
bool windowsUacActive(platform::PlatformProbes& probes);

}  // namespace velanto::probes
