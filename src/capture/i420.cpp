#include "capture/i420.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velanto::capture {

namespace {

// Fixed-point BT.601 limited range; the vector path below computes exactly
// these, so a picture converts the same whichever path a pixel takes.
inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8);
}
inline std::uint8_t blueDiff(int r, int g, int b) {
  return static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
}
inline std::uint8_t redDiff(int r, int g, int b) {
  return static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
}

template <int R, int B>
void lumaSpan(const std::uint8_t* p, std::uint32_t from, std::uint32_t to, std::uint8_t* out) {
  for (std::uint32_t i = from; i < to; ++i) out[i] = luma(p[4 * i + R], p[4 * i + 1], p[4 * i + B]);
}

// Chroma samples [from, to) of one chroma row; `top` and `bottom` are the
// same row when the rectangle ends on a lone row, and a lone last column
// counts twice, so every block averages four samples.
template <int R, int B>
void chromaSpan(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t w, std::uint32_t from,
                std::uint32_t to, std::uint8_t* u, std::uint8_t* v) {
  for (std::uint32_t i = from; i < to; ++i) {
    const std::size_t a = std::size_t{2} * i * 4;
    const std::size_t b = 2 * i + 1 < w ? a + 4 : a;
    const int r = (top[a + R] + top[b + R] + bottom[a + R] + bottom[b + R] + 2) >> 2;
    const int g = (top[a + 1] + top[b + 1] + bottom[a + 1] + bottom[b + 1] + 2) >> 2;
    const int bl = (top[a + B] + top[b + B] + bottom[a + B] + bottom[b + B] + 2) >> 2;
    u[i] = blueDiff(r, g, bl);
    v[i] = redDiff(r, g, bl);
  }
}

#if defined(__SSE2__)
// Eight pixels at a time. A whole changed 1080p screen is the stream's
// heaviest pass: per pixel, the plain loop was most of the agent's own time.

// Coefficients in the pixels' memory order, alpha weighted 0.
template <int R, int B>
__m128i weights(short r, short g, short b) {
  const short w0 = R == 0 ? r : b, w2 = R == 0 ? b : r;
  return _mm_setr_epi16(w0, g, w2, 0, w0, g, w2, 0);
}

// Four pixels' weighted sums from two registers of 16-bit channels (two pixels each).
inline __m128i weightedSums(__m128i twoPixels, __m128i nextTwo, __m128i w) {
  const __m128 m0 = _mm_castsi128_ps(_mm_madd_epi16(twoPixels, w));
  const __m128 m1 = _mm_castsi128_ps(_mm_madd_epi16(nextTwo, w));
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(3, 1, 3, 1))));
}

template <int R, int B>
void lumaEight(const std::uint8_t* p, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128(), w = weights<R, B>(66, 129, 25), round = _mm_set1_epi32(0x1080);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i lo = _mm_srai_epi32(
      _mm_add_epi32(weightedSums(_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero), w), round), 8);
  const __m128i hi = _mm_srai_epi32(
      _mm_add_epi32(weightedSums(_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero), w), round), 8);
  const __m128i y16 = _mm_packs_epi32(lo, hi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(y16, y16));
}

// Four chroma samples from eight columns of two rows.
template <int R, int B>
void chromaFour(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2), round = _mm_set1_epi32(0x8080);
  const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16));
  // Top plus bottom, per pixel, then each pixel plus its right neighbour:
  // the sums of the four 2x2 blocks, one block's channels in each half.
  const auto blocks = [&](__m128i lo, __m128i hi) {
    const __m128i first = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i second = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    return _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(first, second), two), 2);
  };
  const __m128i q01 = blocks(_mm_add_epi16(_mm_unpacklo_epi8(t0, zero), _mm_unpacklo_epi8(b0, zero)),
                             _mm_add_epi16(_mm_unpackhi_epi8(t0, zero), _mm_unpackhi_epi8(b0, zero)));
  const __m128i q23 = blocks(_mm_add_epi16(_mm_unpacklo_epi8(t1, zero), _mm_unpacklo_epi8(b1, zero)),
                             _mm_add_epi16(_mm_unpackhi_epi8(t1, zero), _mm_unpackhi_epi8(b1, zero)));
  const auto plane = [&](__m128i w, std::uint8_t* out) {
    const __m128i s = _mm_srai_epi32(_mm_add_epi32(weightedSums(q01, q23, w), round), 8);
    const __m128i s16 = _mm_packs_epi32(s, s);
    const int four = _mm_cvtsi128_si32(_mm_packus_epi16(s16, s16));
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(four >> (8 * k));
  };
  plane(weights<R, B>(-38, -74, 112), u);
  plane(weights<R, B>(112, -94, -18), v);
}
#endif

// R and B at compile time: the loops stay free of a per-pixel branch.
template <int R, int B>
void convert(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
             std::uint32_t h, std::uint8_t* yPlane, std::uint8_t* uPlane, std::uint8_t* vPlane) {
  const std::size_t rowBytes = std::size_t{stride} * 4;
  const std::uint32_t cw = (w + 1) / 2;
#if defined(__SSE2__)
  const std::uint32_t vectorPixels = w / 8 * 8;
#else
  const std::uint32_t vectorPixels = 0;
#endif
  for (std::uint32_t j = 0; j < h; j += 2) {
    const std::uint8_t* top = pixels + (std::size_t{y0} + j) * rowBytes + std::size_t{x0} * 4;
    const bool twoRows = j + 1 < h;
    const std::uint8_t* bottom = twoRows ? top + rowBytes : top;
    std::uint8_t* yTop = yPlane + std::size_t{j} * w;
    std::uint8_t* u = uPlane + std::size_t{j / 2} * cw;
    std::uint8_t* v = vPlane + std::size_t{j / 2} * cw;
#if defined(__SSE2__)
    for (std::uint32_t i = 0; i < vectorPixels; i += 8) {
      lumaEight<R, B>(top + 4 * std::size_t{i}, yTop + i);
      if (twoRows) lumaEight<R, B>(bottom + 4 * std::size_t{i}, yTop + w + i);
      chromaFour<R, B>(top + 4 * std::size_t{i}, bottom + 4 * std::size_t{i}, u + i / 2, v + i / 2);
    }
#endif
    lumaSpan<R, B>(top, vectorPixels, w, yTop);
    if (twoRows) lumaSpan<R, B>(bottom, vectorPixels, w, yTop + w);
    chromaSpan<R, B>(top, bottom, w, vectorPixels / 2, cw, u, v);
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
