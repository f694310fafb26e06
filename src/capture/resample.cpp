#include "capture/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELANTO_RESAMPLE_SSE2 1
#endif

namespace velanto::capture {
namespace {

// Keys' cubic convolution kernel with a = -0.5 (Catmull-Rom), support 2.
double keysCubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return 0.0;
}

inline std::uint8_t clampToByte(std::int32_t acc) {
  acc >>= AxisTaps::kWeightBits;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
}

constexpr std::int32_t kRound = AxisTaps::kWeightOne / 2;

// One output row of the vertical pass: `rows` point at the `count` source
// rows of the taps, each `bytes` long.
void verticalRow(const std::uint8_t* const* rows, const std::int16_t* w, std::uint32_t count, std::size_t bytes,
                 std::uint8_t* out) {
  std::size_t x = 0;
#if VELANTO_RESAMPLE_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(kRound);
  for (; x + 16 <= bytes; x += 16) {
    __m128i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    std::uint32_t k = 0;
    for (; k + 2 <= count; k += 2) {
      const __m128i pair = _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint16_t>(w[k]) |
                                                                    (static_cast<std::uint32_t>(
                                                                         static_cast<std::uint16_t>(w[k + 1]))
                                                                     << 16)));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair));
    }
    if (k < count) {
      const __m128i single = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i lo = _mm_unpacklo_epi8(a, zero);
      const __m128i hi = _mm_unpackhi_epi8(a, zero);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(lo, zero), single));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(lo, zero), single));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi16(hi, zero), single));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi16(hi, zero), single));
    }
    acc0 = _mm_srai_epi32(acc0, AxisTaps::kWeightBits);
    acc1 = _mm_srai_epi32(acc1, AxisTaps::kWeightBits);
    acc2 = _mm_srai_epi32(acc2, AxisTaps::kWeightBits);
    acc3 = _mm_srai_epi32(acc3, AxisTaps::kWeightBits);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc0, acc1), _mm_packs_epi32(acc2, acc3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
  }
#endif
  for (; x < bytes; ++x) {
    std::int32_t acc = kRound;
    for (std::uint32_t k = 0; k < count; ++k) acc += w[k] * rows[k][x];
    out[x] = clampToByte(acc);
  }
}

// One output row of the horizontal pass over a row of 4-byte pixels.
void horizontalRow(const std::uint8_t* in, const AxisTaps& taps, std::uint32_t outWidth, std::uint8_t* out) {
  const std::uint32_t count = taps.count;
  for (std::uint32_t x = 0; x < outWidth; ++x) {
    const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 4;
    const std::int16_t* w = taps.weights.data() + static_cast<std::size_t>(x) * count;
#if VELANTO_RESAMPLE_SSE2
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_set1_epi32(kRound);
    std::uint32_t k = 0;
    for (; k + 2 <= count; k += 2) {
      // Two neighbouring pixels, channels interleaved so that one
      // multiply-add gives each channel's two-tap sum.
      const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
      const __m128i inter = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
      const __m128i pair = _mm_set1_epi32(static_cast<std::int32_t>(
          static_cast<std::uint16_t>(w[k]) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16)));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(inter, pair));
    }
    if (k < count) {
      std::int32_t bytes;
      std::memcpy(&bytes, p + k * 4, 4);
      const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero);
      const __m128i single = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(px, zero), single));
    }
    acc = _mm_srai_epi32(acc, AxisTaps::kWeightBits);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), zero);
    const std::int32_t result = _mm_cvtsi128_si32(packed);
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &result, 4);
#else
    std::int32_t acc[4] = {kRound, kRound, kRound, kRound};
    for (std::uint32_t k = 0; k < count; ++k) {
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[k * 4 + c];
    }
    for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = clampToByte(acc[c]);
#endif
  }
}

void resampleRows(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint8_t* dst,
                  std::uint32_t dstWidth, std::uint32_t dstHeight, const AxisTaps& hTaps, const AxisTaps& vTaps,
                  std::uint32_t rowBegin, std::uint32_t rowEnd) {
  const std::size_t srcRowBytes = static_cast<std::size_t>(srcWidth) * 4;
  const std::size_t dstRowBytes = static_cast<std::size_t>(dstWidth) * 4;
  const bool vertical = srcHeight != dstHeight;
  const bool horizontal = srcWidth != dstWidth;
  std::vector<std::uint8_t> column(vertical && horizontal ? srcRowBytes : 0);
  std::vector<const std::uint8_t*> rows(vTaps.count);
  for (std::uint32_t y = rowBegin; y < rowEnd; ++y) {
    std::uint8_t* out = dst + y * dstRowBytes;
    const std::uint8_t* mid = src + static_cast<std::size_t>(y) * srcRowBytes;
    if (vertical) {
      for (std::uint32_t k = 0; k < vTaps.count; ++k) rows[k] = src + (vTaps.first[y] + k) * srcRowBytes;
      std::uint8_t* target = horizontal ? column.data() : out;
      verticalRow(rows.data(), vTaps.weights.data() + static_cast<std::size_t>(y) * vTaps.count, vTaps.count,
                  srcRowBytes, target);
      mid = target;
    }
    if (horizontal) {
      horizontalRow(mid, hTaps, dstWidth, out);
    } else if (!vertical) {
      std::memcpy(out, mid, dstRowBytes);
    }
  }
}

}  // namespace

ExactTaps catmullRomExactTaps(std::uint32_t in, std::uint32_t out) {
  ExactTaps taps;
  taps.first.resize(out);
  taps.weights.resize(out);
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 2.0 * stretch;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    // Source pixel j (centre j + 0.5) contributes when |j + 0.5 - center| < support.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support - 0.5)));
    const auto hi = std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(std::ceil(center + support - 0.5)));
    std::vector<double> w;
    std::int64_t first = -1;
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double v = keysCubic((static_cast<double>(j) + 0.5 - center) / stretch);
      if (v == 0.0 && first < 0) continue;
      if (first < 0) first = j;
      w.push_back(v);
      sum += v;
    }
    while (!w.empty() && w.back() == 0.0) w.pop_back();
    if (w.empty() || sum == 0.0) {  // cannot happen for in, out >= 1; keep the nearest pixel
      first = std::min<std::int64_t>(static_cast<std::int64_t>(center), in - 1);
      w.assign(1, 1.0);
      sum = 1.0;
    }
    for (double& v : w) v /= sum;
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.weights[i] = std::move(w);
  }
  return taps;
}

AxisTaps catmullRomTaps(std::uint32_t in, std::uint32_t out) {
  const ExactTaps exact = catmullRomExactTaps(in, out);
  std::size_t widest = 1;
  for (const auto& w : exact.weights) widest = std::max(widest, w.size());
  // An even number of taps lets the vector loops take them in pairs.
  std::uint32_t count = static_cast<std::uint32_t>(widest + (widest & 1));
  count = std::min(count, in);

  AxisTaps taps;
  taps.count = count;
  taps.first.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * count, 0);
  for (std::uint32_t i = 0; i < out; ++i) {
    const auto& w = exact.weights[i];
    std::uint32_t first = exact.first[i];
    if (first + count > in) first = in - count;  // shift the window inside, padding with zero weights
    taps.first[i] = first;
    std::int16_t* fixed = taps.weights.data() + static_cast<std::size_t>(i) * count;
    const std::uint32_t offset = exact.first[i] - first;
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      fixed[offset + k] = static_cast<std::int16_t>(std::lround(w[k] * AxisTaps::kWeightOne));
      sum += fixed[offset + k];
      if (w[k] > w[largest]) largest = k;
    }
    // Rounding must not brighten or darken a flat area.
    fixed[offset + largest] = static_cast<std::int16_t>(fixed[offset + largest] + (AxisTaps::kWeightOne - sum));
  }
  return taps;
}

unsigned resampleThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

void resampleCatmullRom(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint8_t* dst,
                        std::uint32_t dstWidth, std::uint32_t dstHeight, unsigned threads) {
  if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return;
  AxisTaps hTaps;
  AxisTaps vTaps;
  if (srcWidth != dstWidth) hTaps = catmullRomTaps(srcWidth, dstWidth);
  if (srcHeight != dstHeight) vTaps = catmullRomTaps(srcHeight, dstHeight);

  // Bands of output rows are independent: each worker runs both passes on its own.
  const std::uint32_t bands = std::max(1u, std::min<std::uint32_t>(threads, std::max(1u, dstHeight / 16)));
  std::vector<std::thread> workers;
  workers.reserve(bands - 1);
  auto bandStart = [&](std::uint32_t b) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(dstHeight) * b / bands);
  };
  for (std::uint32_t b = 1; b < bands; ++b) {
    workers.emplace_back(resampleRows, src, srcWidth, srcHeight, dst, dstWidth, dstHeight, std::cref(hTaps),
                         std::cref(vTaps), bandStart(b), bandStart(b + 1));
  }
  resampleRows(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, hTaps, vTaps, 0, bandStart(1));
  for (auto& w : workers) w.join();
}

}  // namespace velanto::capture
