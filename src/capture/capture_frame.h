#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/screen_capture.h"

namespace velanto::capture {

// The answer of capture_screen_frame.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t monitorWidth = 0;
  std::uint32_t monitorHeight = 0;
  std::string contentType = "image/jpeg";
  std::string dataBase64;
};

// The capture body: maxWidth and quality already defaulted and limited by the
// dispatcher (0 = no scaling; quality is clamped here).
Result<CapturedFrame> captureScreenFrame(platform::ScreenCapturer& capturer, std::uint32_t maxWidth,
                                         std::uint8_t quality);

}  // namespace velanto::capture
