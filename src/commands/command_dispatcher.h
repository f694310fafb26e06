#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/capture_frame.h"
#include "commands/shell_host.h"
#include "input/remote_control_command.h"
#include "common/result.h"
#include "platform/input_synthesis.h"
#include "platform/platform_probes.h"
#include "platform/screen_capture.h"
#include "state/session_guard.h"

namespace velanto::commands {

// The platform facilities the command bodies use. They are borrowed for the
// dispatcher's lifetime; the bodies create what they need per call.
struct PlatformServices {
  platform::ScreenCapturer& capturer;
  platform::InputSynthesizer& synthesizer;
  platform::PlatformProbes& probes;
};

// The capture and input bodies and the decoder of the `command` argument.
// The program uses the real ones; tests substitute recorders.
struct CommandBodies {
  std::function<Result<capture::CapturedFrame>(platform::ScreenCapturer&, std::uint32_t maxWidth, std::uint8_t quality)>
      captureScreenFrame;
  std::function<Result<input::RemoteControlCommand>(const nlohmann::json&)> decodeRemoteControlCommand;
  std::function<Result<void>(platform::ScreenCapturer&, platform::InputSynthesizer&, const input::RemoteControlCommand&)>
      applyRemoteInput;
};

// capture::captureScreenFrame, input::decodeRemoteControlCommand, input::applyRemoteInput.
CommandBodies defaultBodies();

inline constexpr std::uint32_t kDefaultMaxWidth = 2560;
inline constexpr std::uint32_t kMaxWidthLimit = 3840;
inline constexpr std::uint8_t kDefaultQuality = 88;

// The nine commands of the page. A call is matched by exact name, its
// arguments are bound in a fixed order (the first failure is reported, naming
// the command and the key), the two guarded commands then check the session
// guard, and the body runs to completion on the caller's thread.
//
// The answer is either the result as compact JSON text, or the rejection text.
class CommandDispatcher {
 public:
  CommandDispatcher(state::SessionGuard& guard, ShellHost& shell, PlatformServices platform,
                    CommandBodies bodies = defaultBodies());

  Result<std::string> dispatch(std::string_view name, const nlohmann::json& args);

  // Convenience for callers that hold the arguments as JSON text.
  Result<std::string> dispatchText(std::string_view name, std::string_view argsJson);

 private:
  state::SessionGuard& guard_;
  ShellHost& shell_;
  PlatformServices platform_;
  CommandBodies bodies_;
};

}  // namespace velanto::commands
