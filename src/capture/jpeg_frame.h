#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "platform/screen_capture.h"

namespace velanto::capture {

// The encoded bytes of one frame.
struct JpegBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

// The quality the encoder is given: the request limited to 35..95.
inline int clampJpegQuality(int requested) { return std::clamp(requested, 35, 95); }

// Lets the encoder wait for rows that another thread is still producing:
// waitFor(context, n) returns once rows 0 .. n-1 are ready.
struct RowGate {
  void (*waitFor)(void* context, std::uint32_t rows) = nullptr;
  void* context = nullptr;
};

// Encodes 4-byte pixels (rows directly after each other; the fourth byte is
// ignored) as the frames' baseline JPEG: JFIF 1.02 (density unit 0, 1 x 1, no
// thumbnail), 4:4:4 YCbCr with component ids 1, 2, 3, the IJG-scaled Annex K
// quantisation tables and the Annex K Huffman tables, segments in the order
// SOI APP0 SOF0 DQT0 DQT1 DHT(DC0 AC0 DC1 AC1) SOS data EOI, no restarts.
// `quality` is used as given (callers clamp it). The failure text is the
// encoder's own message.
Result<JpegBytes> encodeJpegFrame(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                  platform::PixelOrder order, int quality, RowGate gate = {});

// Moves the header segments of `bytes` (up to SOS) into the frame order above.
// Fails when the bytes are not a JPEG stream that holds those segments.
Result<void> reorderJpegHeader(std::uint8_t* bytes, std::size_t size);

}  // namespace velanto::capture
