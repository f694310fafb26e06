#include "capture/capture_frame.h"
#include "commands/command_dispatcher.h"
#include "input/apply_remote_input.h"
#include "input/remote_control_command.h"

namespace velanto::commands {

// Kept apart from the dispatcher so that a binary which injects its own
// bodies does not pull the capture and input pipelines in.
CommandBodies defaultBodies() {
  return CommandBodies{&capture::captureScreenFrame, &input::decodeRemoteControlCommand, &input::planRemoteInput,
                       &input::performRemoteInput};
}

}  // namespace velanto::commands
