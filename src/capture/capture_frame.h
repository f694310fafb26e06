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

// A checked picture, shrunk to maxWidth and encoded as a base64 JPEG; the
// failure text is the call's own ("Error codificando JPEG: ...").
struct EncodedPicture {
  std::uint32_t width = 0, height = 0;
  std::string dataBase64;
};
Result<EncodedPicture> encodePicture(const platform::CapturedPicture& picture, std::uint32_t maxWidth,
                                     std::uint8_t quality);

// Whether the picture's bytes hold width x height x 4 (the product computed
// without overflow); the failure is "Buffer de captura inválido".
Result<void> checkPicture(const platform::CapturedPicture& picture);

// The capture body: maxWidth and quality already defaulted and limited by the
// dispatcher (0 = no scaling; quality is clamped here).
Result<CapturedFrame> captureScreenFrame(platform::ScreenCapturer& capturer, std::uint32_t maxWidth,
                                         std::uint8_t quality);

}  // namespace velanto::capture
