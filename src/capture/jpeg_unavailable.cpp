// The frame encoder of a build without libjpeg: linked into the portable core
// in place of jpeg_frame.cpp only by the MinGW cross build (Debian ships no
// libjpeg for MinGW), so a capture there answers the encoder's failure
// instead of a frame. Every other build, the MSVC one with libjpeg-turbo
// included, compiles the real encoder and never this. It follows the
// declarations of jpeg_frame.h.
#include <cstdint>

#include "capture/jpeg_frame.h"

namespace velanto::capture {

namespace {
constexpr const char* kUnavailable = "libjpeg no está disponible en esta compilación";
}

Result<JpegBytes> encodeJpegFrame(const std::uint8_t*, std::uint32_t, std::uint32_t, platform::PixelOrder, int,
                                  RowGate) {
  return fail(kUnavailable);
}

Result<void> reorderJpegHeader(std::uint8_t*, std::size_t) { return fail(kUnavailable); }

}  // namespace velanto::capture
