#pragma once

#include "common/result.h"
#include "input/remote_control_command.h"
#include "platform/input_synthesis.h"
#include "platform/screen_capture.h"

namespace velanto::input {

// Applies one decoded command with a fresh input instance; the monitor for
// pointer positions is chosen the way capture chooses it.
Result<void> applyRemoteInput(platform::ScreenCapturer& capturer, platform::InputSynthesizer& synthesizer,
                              const RemoteControlCommand& command);

}  // namespace velanto::input
