// Linked into the portable core only by the MinGW cross build, which has no
// libjpeg (Debian ships none for MinGW): the frame encoder is absent there, so
// a capture answers the encoder's failure instead of a frame. A Windows build
// with libjpeg-turbo (the MSVC build) compiles the real encoder and never this.
// It has to follow the declarations of capture/jpeg_frame.h.
#include <cstdint>

#include "capture/jpeg_frame.h"

namespace velanto::capture {

namespace {
constexpr const char* kUnavailable = "libjpeg no está disponible en esta compilación";
}

int clampJpegQuality(int requested) { return requested < 35 ? 35 : (requested > 95 ? 95 : requested); }

Result<JpegBytes> encodeJpegFrame(const std::uint8_t*, std::uint32_t, std::uint32_t, platform::PixelOrder, int,
                                  RowGate) {
  return fail(kUnavailable);
}

Result<void> reorderJpegHeader(std::uint8_t*, std::size_t) { return fail(kUnavailable); }

}  // namespace velanto::capture
