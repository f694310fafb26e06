#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/screen_capture.h"

namespace velanto::capture {

// Bytes of an I420 piece of width x height: the luma plane, then the two
// chroma planes at half size rounded up.
inline std::size_t i420Size(std::uint32_t width, std::uint32_t height) {
  const std::size_t cw = (std::size_t{width} + 1) / 2, ch = (std::size_t{height} + 1) / 2;
  return std::size_t{width} * height + 2 * cw * ch;
}

// Appends the rectangle (x, y, width, height) of a 4-byte-per-pixel picture
// (`stride` pixels a row) to `out` as I420, BT.601 limited range: the form and
// the matrix the web engine's own conversion of a canvas uses, so the
// technician sees the colours a canvas would have sent. Each chroma sample is
// the mean of the pixels of its 2x2 block that lie inside the rectangle. The
// caller keeps the rectangle inside the picture.
void appendI420(const std::uint8_t* pixels, std::uint32_t stride, platform::PixelOrder order, std::uint32_t x,
                std::uint32_t y, std::uint32_t width, std::uint32_t height, std::string& out);

}  // namespace velanto::capture
