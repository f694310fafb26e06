/*
 * Puts the answers of the platform probes into JSON objects and a plain boolean, keeping nothing
 * between calls; ordered_json holds the keys in the order they are assigned.
 */
#include "probes/probe_commands.h"

namespace velanto::probes {

nlohmann::ordered_json platformInfo(platform::PlatformProbes& probes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["os"] = probes.osName();
  return out;
}

nlohmann::ordered_json permissionStatus(platform::PlatformProbes& probes) {
  // One report feeds all three flags, so all_granted cannot disagree with the two beside it.
  const platform::PermissionReport report = probes.permissions();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["os"] = probes.osName();
  out["screen_recording"] = report.screenRecording;
  out["accessibility"] = report.accessibility;
  out["all_granted"] = report.screenRecording && report.accessibility;
  return out;
}

bool windowsUacActive(platform::PlatformProbes& probes) { return probes.secureDesktopActive(); }

}  // namespace velanto::probes
