/*
 * Turns a frame's base64 text into pixels or into a test verdict, leaving the JPEG work to the
 * shared helpers.
 */
#include "frame_check.h"

#include "fakes/jpeg_frame_settings.h"
#include "fakes/jpeg_inspect.h"

namespace velanto::test {

std::optional<RgbPicture> decodeFrame(const std::string& dataBase64) {
  auto bytes = testing::decodeBase64(dataBase64);
  if (!bytes) return std::nullopt;
  auto decoded = testing::decodeJpeg(*bytes);
  if (!decoded) return std::nullopt;
  return RgbPicture{decoded->width, decoded->height, std::move(decoded->rgb)};
}

::testing::AssertionResult followsFrameSettings(const std::string& dataBase64, int width, int height, int quality) {
  auto bytes = testing::decodeBase64(dataBase64);
  // Reported separately, so a broken encoding is not mistaken for a JPEG with the wrong settings.
  if (!bytes) return ::testing::AssertionFailure() << "data_base64 is not padded base64";
  return testing::followsFrameSettings(*bytes, width, height, quality);
}

}  // namespace velanto::test
