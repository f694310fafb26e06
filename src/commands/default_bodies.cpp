#include <memory>

#include "capture/capture_frame.h"
#include "capture/frame_changes.h"
#include "commands/command_dispatcher.h"
#include "input/apply_remote_input.h"
#include "input/remote_control_command.h"

namespace velanto::commands {

// Kept apart from the dispatcher so that a binary which injects its own
// bodies does not pull the capture and input pipelines in.
CommandBodies defaultBodies() {
  auto changes = std::make_shared<capture::FrameChanges>();
  return CommandBodies{&capture::captureScreenFrame,
                       &input::decodeRemoteControlCommand,
                       &input::planRemoteInput,
                       &input::performRemoteInput,
                       [changes](platform::ScreenCapturer& capturer, std::uint32_t maxWidth, std::uint8_t quality,
                                 std::uint64_t since, capture::PieceFormat format) {
                         return changes->next(capturer, maxWidth, quality, since, format);
                       },
                       [changes] { changes->forget(); }};
}

}  // namespace velanto::commands
