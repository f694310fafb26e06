#include "capture/i420.h"

namespace velanto::capture {

namespace {

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8);
}
inline std::uint8_t blueDiff(int r, int g, int b) {
  return static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
}
inline std::uint8_t redDiff(int r, int g, int b) {
  return static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
}

// R and B at compile time: the loops stay free of a per-pixel branch.
template <int R, int B>
void convert(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
             std::uint32_t h, std::uint8_t* yPlane, std::uint8_t* uPlane, std::uint8_t* vPlane) {
  const std::size_t rowBytes = std::size_t{stride} * 4;
  for (std::uint32_t j = 0; j < h; ++j) {
    const std::uint8_t* p = pixels + (std::size_t{y0} + j) * rowBytes + std::size_t{x0} * 4;
    std::uint8_t* out = yPlane + std::size_t{j} * w;
    for (std::uint32_t i = 0; i < w; ++i, p += 4) out[i] = luma(p[R], p[1], p[B]);
  }
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (std::uint32_t j = 0; j < ch; ++j) {
    const std::uint8_t* top = pixels + (std::size_t{y0} + 2 * j) * rowBytes + std::size_t{x0} * 4;
    const bool twoRows = 2 * j + 1 < h;
    const std::uint8_t* bottom = twoRows ? top + rowBytes : top;
    std::uint8_t* u = uPlane + std::size_t{j} * cw;
    std::uint8_t* v = vPlane + std::size_t{j} * cw;
    for (std::uint32_t i = 0; i < cw; ++i) {
      const std::size_t a = std::size_t{2} * i * 4;
      const bool twoCols = 2 * i + 1 < w;
      const std::size_t b = twoCols ? a + 4 : a;
      // A lone row or column counts twice, so every block averages four samples.
      const int r = (top[a + R] + top[b + R] + bottom[a + R] + bottom[b + R] + 2) >> 2;
      const int g = (top[a + 1] + top[b + 1] + bottom[a + 1] + bottom[b + 1] + 2) >> 2;
      const int bl = (top[a + B] + top[b + B] + bottom[a + B] + bottom[b + B] + 2) >> 2;
      u[i] = blueDiff(r, g, bl);
      v[i] = redDiff(r, g, bl);
    }
  }
}

}  // namespace

void appendI420(const std::uint8_t* pixels, std::uint32_t stride, platform::PixelOrder order, std::uint32_t x,
                std::uint32_t y, std::uint32_t width, std::uint32_t height, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + i420Size(width, height));
  if (width == 0 || height == 0) return;
  auto* yPlane = reinterpret_cast<std::uint8_t*>(out.data() + at);
  std::uint8_t* uPlane = yPlane + std::size_t{width} * height;
  std::uint8_t* vPlane = uPlane + ((std::size_t{width} + 1) / 2) * ((std::size_t{height} + 1) / 2);
  if (order == platform::PixelOrder::Rgba) {
    convert<0, 2>(pixels, stride, x, y, width, height, yPlane, uPlane, vPlane);
  } else {
    convert<2, 0>(pixels, stride, x, y, width, height, yPlane, uPlane, vPlane);
  }
}

}  // namespace velanto::capture
