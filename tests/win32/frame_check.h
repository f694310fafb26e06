#pragma once

// Reading back the frames the capture command answers. Kept apart from the
// tests that include <windows.h>: its `boolean` is not libjpeg's, so the two
// headers cannot meet in one file.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velanto::test {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// Decodes a frame's data_base64 back to pixels; nothing when it is not
// padded base64 of a JPEG stream.
std::optional<RgbPicture> decodeFrame(const std::string& dataBase64);

// Whether a frame's data_base64 holds a width x height JPEG at `quality` with
// the frame settings (segments, JFIF header, sampling, tables).
::testing::AssertionResult followsFrameSettings(const std::string& dataBase64, int width, int height, int quality);

}  // namespace velanto::test
