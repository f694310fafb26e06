#include "platform/platform_factory.h"

#if defined(_WIN32)
#include "platform/win32/win32_input_synthesizer.h"
#include "platform/win32/win32_probes.h"
#include "platform/win32/win32_screen_capturer.h"
#else
#include "platform/x11/x11_input_synthesizer.h"
#include "platform/x11/x11_probes.h"
#include "platform/x11/x11_screen_capturer.h"
#endif

namespace velanto::platform {

#if defined(_WIN32)
std::unique_ptr<ScreenCapturer> makeScreenCapturer() { return std::make_unique<win32::Win32ScreenCapturer>(); }
std::unique_ptr<InputSynthesizer> makeInputSynthesizer() { return std::make_unique<win32::Win32InputSynthesizer>(); }
std::unique_ptr<PlatformProbes> makePlatformProbes() { return std::make_unique<win32::Win32Probes>(); }
#else
std::unique_ptr<ScreenCapturer> makeScreenCapturer() { return std::make_unique<x11::X11ScreenCapturer>(); }
std::unique_ptr<InputSynthesizer> makeInputSynthesizer() { return std::make_unique<x11::X11InputSynthesizer>(); }
std::unique_ptr<PlatformProbes> makePlatformProbes() { return std::make_unique<x11::X11Probes>(); }
#endif

}  // namespace velanto::platform
