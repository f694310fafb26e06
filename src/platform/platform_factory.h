#pragma once

#include <memory>

#include "platform/input_synthesis.h"
#include "platform/platform_probes.h"
#include "platform/screen_capture.h"

namespace velanto::platform {

// The one place where the operating system's implementation is chosen.
std::unique_ptr<ScreenCapturer> makeScreenCapturer();
std::unique_ptr<InputSynthesizer> makeInputSynthesizer();
std::unique_ptr<PlatformProbes> makePlatformProbes();

}  // namespace velanto::platform
