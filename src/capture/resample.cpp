/*
 * Resizes 4-byte-per-pixel pictures with a separable Catmull-Rom filter in fixed-point arithmetic.
 * catmullRomTaps turns the two sizes of an axis into integer weights, a Plan holds the weights of
 * both axes with the kernels to use, and Plan::rows makes a range of output rows, filtering
 * vertically before horizontally. Rows do not depend on each other, which both drivers use:
 * resampleCatmullRom splits the output into one band per thread and returns when it is complete,
 * while ShrinkJob hands out chunks so that a consumer can use the first rows while later ones are
 * still being made.
 */
#include "capture/resample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELANTO_RESAMPLE_SSE2 1
#endif
// Wider kernels for processors that have AVX2, chosen at run time.
#if VELANTO_RESAMPLE_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELANTO_RESAMPLE_AVX2 1
// Lets single functions use AVX2 while the rest of the file is built for the baseline processor;
// they may run only after haveAvx2() has said yes.
#define VELANTO_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace velanto::capture {
namespace {

// Read once when a Plan is built, so a change does not affect work already planned.
std::atomic<ResampleKernels> kernelChoice{ResampleKernels::Best};

// Keys' cubic convolution kernel with a = -0.5 (Catmull-Rom), support 2.
double keysCubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  // The curve is 1 at 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5. The negative part sharpens
  // edges, and it is why sums can leave the byte range.
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return 0.0;
}

// Expects the rounding term to be in `acc` already. Negative weights can take the sum below 0 or
// above 255, hence the limits on both sides.
inline std::uint8_t clampToByte(std::int32_t acc) {
  acc >>= AxisTaps::kWeightBits;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
}

// Half of a weight of one, added to each sum once, so that the right shift rounds to nearest
// instead of down.
constexpr std::int32_t kRound = AxisTaps::kWeightOne / 2;

// --- portable loops -----------------------------------------------------------

// One output row of the vertical pass from byte `x` on: `rows` point at the
// `count` source rows of the taps, each `bytes` long.
void verticalRowScalar(const std::uint8_t* const* rows, const std::int16_t* w, std::uint32_t count, std::size_t bytes,
                       std::uint8_t* out, std::size_t x) {
  // Starts at `x` so that the vector loops can leave their tail here: in a row of 40 bytes the
  // AVX2 loop makes 32, the SSE2 loop finds no full 16, and this one makes the last 8.
  for (; x < bytes; ++x) {
    std::int32_t acc = kRound;
    for (std::uint32_t k = 0; k < count; ++k) acc += w[k] * rows[k][x];
    out[x] = clampToByte(acc);
  }
}

// Each output pixel has its own window of `count` source pixels starting at first[x], and its own
// weights; all four channels, the fourth included, are filtered alike.
void horizontalRowScalar(const std::uint8_t* in, const AxisTaps& taps, std::uint32_t outWidth, std::uint8_t* out,
                         std::uint32_t x) {
  const std::uint32_t count = taps.count;
  for (; x < outWidth; ++x) {
    const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 4;
    const std::int16_t* w = taps.weights.data() + static_cast<std::size_t>(x) * count;
    std::int32_t acc[4] = {kRound, kRound, kRound, kRound};
    for (std::uint32_t k = 0; k < count; ++k) {
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[k * 4 + c];
    }
    for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = clampToByte(acc[c]);
  }
}

// --- SSE2 ---------------------------------------------------------------------------

#if VELANTO_RESAMPLE_SSE2
void verticalRowSse2(const std::uint8_t* const* rows, const std::int16_t* w, const std::int32_t* pairs,
                     std::uint32_t count, std::size_t bytes, std::uint8_t* out, std::size_t x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(kRound);
  for (; x + 16 <= bytes; x += 16) {
    // Sixteen bytes need sixteen 32-bit sums, four to a register; acc0 holds the first four bytes
    // and acc3 the last.
    __m128i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    std::uint32_t k = 0;
    for (; k + 2 <= count; k += 2) {
      // Two rows' bytes interleaved, so that one multiply-add gives each
      // byte's two-tap sum.
      const __m128i pair = _mm_set1_epi32(pairs[k / 2]);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      // Widened with zeros, each 32-bit lane holds a byte of row k and the same byte of row k + 1.
      // The multiply-add gives the first the low weight of the pair and the second the high one.
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair));
    }
    if (k < count) {
      // An odd last tap has no partner: the row is interleaved with zeros and the weight's upper
      // half is zero, so the same multiply-add yields a one-tap sum.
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
    // Both packing steps saturate, which does the work of clampToByte: 300 becomes 255 and -5
    // becomes 0. Packing in the order 0 to 3 undoes the unpacking above.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc0, acc1), _mm_packs_epi32(acc2, acc3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
  }
  // Makes the last bytes that do not fill a register, or the whole row when it is shorter than 16
  // bytes.
  verticalRowScalar(rows, w, count, bytes, out, x);
}

// Returns the four channel sums of one output pixel, unshifted. The caller passes the starting
// value, which carries the rounding term.
inline __m128i horizontalPixelSse2(const std::uint8_t* p, const std::int16_t* w, const std::int32_t* pairs,
                                   std::uint32_t count, __m128i acc) {
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t k = 0;
  for (; k + 2 <= count; k += 2) {
    // Two neighbouring pixels, channels interleaved for the multiply-add.
    const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
    // Shifting by 8 bytes puts the second pixel beside the first, so the lanes read c0 of both, c1
    // of both and so on, and one multiply-add covers two taps in all four channels.
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(px, _mm_srli_si128(px, 8)), _mm_set1_epi32(pairs[k / 2])));
  }
  if (k < count) {
    std::int32_t one;
    // Loads exactly one pixel: an 8-byte load could run past the end of the source at the last
    // window. memcpy also avoids any demand on alignment.
    std::memcpy(&one, p + k * 4, 4);
    const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(px, zero), _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
  }
  return acc;
}

// Shifts and saturates the four sums of one pixel; the upper lanes are filler and are not written.
inline void storePixel(__m128i acc, std::uint8_t* out) {
  acc = _mm_srai_epi32(acc, AxisTaps::kWeightBits);
  const std::int32_t result = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(acc, acc), _mm_setzero_si128()));
  std::memcpy(out, &result, 4);
}

void horizontalRowSse2(const std::uint8_t* in, const AxisTaps& taps, std::uint32_t outWidth, std::uint8_t* out,
                       std::uint32_t x) {
  const std::uint32_t count = taps.count;
  // Also entered from horizontalRowAvx2, with `x` at the pixel left over from its two-at-a-time
  // loop.
  for (; x < outWidth; ++x) {
    const __m128i acc =
        horizontalPixelSse2(in + static_cast<std::size_t>(taps.first[x]) * 4,
                            taps.weights.data() + static_cast<std::size_t>(x) * count,
                            taps.pairs.data() + static_cast<std::size_t>(x) * taps.pairCount(), count,
                            _mm_set1_epi32(kRound));
    storePixel(acc, out + static_cast<std::size_t>(x) * 4);
  }
}
#endif

// --- AVX2 ---------------------------------------------------------------------------

#if VELANTO_RESAMPLE_AVX2
// The weights of four taps as the 256-bit multiply-add takes them: the pair
// (w0, w1) four times, then the pair (w2, w3) four times.
struct alignas(32) TapBlock {
  // The alignment is needed by the aligned load in fourTaps.
  std::int32_t lanes[8];
};

VELANTO_TARGET_AVX2 void verticalRowAvx2(const std::uint8_t* const* rows, const std::int16_t* w,
                                         const std::int32_t* pairs, std::uint32_t count, std::size_t bytes,
                                         std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(kRound);
  const std::uint32_t pairCount = count / 2;
  __m256i pairVectors[16];
  // Broadcasting the weights once per row saves repeating it for every 32 bytes. The array has
  // room for 16 pairs, that is 32 or 33 taps; beyond that the weights are broadcast inside the
  // loop.
  const bool hoisted = pairCount <= 16;
  if (hoisted) {
    for (std::uint32_t i = 0; i < pairCount; ++i) pairVectors[i] = _mm256_set1_epi32(pairs[i]);
  }
  std::size_t x = 0;
  for (; x + 32 <= bytes; x += 32) {
    __m256i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    for (std::uint32_t i = 0; i < pairCount; ++i) {
      const __m256i pair = hoisted ? pairVectors[i] : _mm256_set1_epi32(pairs[i]);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * i] + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * i + 1] + x));
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), pair));
    }
    // The odd last tap, paired with zeros as in the SSE2 loop.
    if (count & 1) {
      const __m256i single = _mm256_set1_epi32(static_cast<std::uint16_t>(w[count - 1]));
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[count - 1] + x));
      const __m256i lo = _mm256_unpacklo_epi8(a, zero);
      const __m256i hi = _mm256_unpackhi_epi8(a, zero);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, zero), single));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, zero), single));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi16(hi, zero), single));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi16(hi, zero), single));
    }
    // Unpacking and packing both work inside 128-bit lanes, so the bytes
    // come back in their places.
    acc0 = _mm256_srai_epi32(acc0, AxisTaps::kWeightBits);
    acc1 = _mm256_srai_epi32(acc1, AxisTaps::kWeightBits);
    acc2 = _mm256_srai_epi32(acc2, AxisTaps::kWeightBits);
    acc3 = _mm256_srai_epi32(acc3, AxisTaps::kWeightBits);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(acc0, acc1), _mm256_packs_epi32(acc2, acc3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  // Fewer than 32 bytes remain; the SSE2 loop takes 16 of them if it can and passes the rest to
  // the scalar one.
  verticalRowSse2(rows, w, pairs, count, bytes, out, x);
}

// Four taps of one pixel: (p0 p1) channel pairs in the low lane, (p2 p3) in the high one.
VELANTO_TARGET_AVX2 inline __m256i fourTaps(const std::uint8_t* p, const TapBlock* weights, __m128i interleave) {
  // Reads 16 bytes, exactly the four pixels of the block, and reorders them so that equal channels
  // of neighbouring pixels stand side by side, as the paired weights need.
  const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), interleave);
  return _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), _mm256_load_si256(reinterpret_cast<const __m256i*>(weights)));
}

// Taps in blocks of four, two output pixels at a time.
VELANTO_TARGET_AVX2 void horizontalRowAvx2(const std::uint8_t* in, const AxisTaps& taps,
                                           const std::vector<TapBlock>& blockWeights, std::uint32_t outWidth,
                                           std::uint8_t* out) {
  // Exact only when the tap count is a multiple of four, as any remainder would be dropped; Plan
  // fills the block weights under that condition alone.
  const std::uint32_t blocks = taps.count / 4;
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i round = _mm256_set1_epi32(kRound);
  std::uint32_t x = 0;
  for (; x + 2 <= outWidth; x += 2) {
    const std::uint8_t* a = in + static_cast<std::size_t>(taps.first[x]) * 4;
    const std::uint8_t* b = in + static_cast<std::size_t>(taps.first[x + 1]) * 4;
    const TapBlock* wa = blockWeights.data() + static_cast<std::size_t>(x) * blocks;
    // The weights of pixel x + 1 follow directly after the `blocks` entries of pixel x.
    const TapBlock* wb = wa + blocks;
    // Started at zero, unlike in the other loops: each sum is still split over two lanes that are
    // added below, so a rounding term placed in both lanes would count twice.
    __m256i accA = _mm256_setzero_si256(), accB = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < blocks; ++k) {
      accA = _mm256_add_epi32(accA, fourTaps(a + 16 * k, wa + k, interleave));
      accB = _mm256_add_epi32(accB, fourTaps(b + 16 * k, wb + k, interleave));
    }
    // Fold the two halves of each: pixel a in the low lane, pixel b in the high one.
    __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(accA, accB, 0x20),
                                   _mm256_permute2x128_si256(accA, accB, 0x31));
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), AxisTaps::kWeightBits);
    // Packing stays inside each 128-bit lane, so the finished pixel is the lowest four bytes of
    // its own lane.
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(sum, sum), sum);
    const std::int32_t pa = _mm256_cvtsi256_si32(packed);
    const std::int32_t pb = _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &pa, 4);
    std::memcpy(out + static_cast<std::size_t>(x + 1) * 4, &pb, 4);
  }
  // Makes the last pixel when the output width is odd.
  horizontalRowSse2(in, taps, outWidth, out, x);
}

// Rearranges the paired weights for fourTaps, `blocks` entries per output pixel. With taps w0 to
// w3, the low four lanes each hold the pair (w0, w1) and the high four the pair (w2, w3), one lane
// per channel.
std::vector<TapBlock> avx2BlockWeights(const AxisTaps& taps, std::uint32_t out) {
  const std::uint32_t blocks = taps.count / 4;
  std::vector<TapBlock> v(static_cast<std::size_t>(out) * blocks);
  for (std::uint32_t x = 0; x < out; ++x) {
    const std::int32_t* pairs = taps.pairs.data() + static_cast<std::size_t>(x) * taps.pairCount();
    for (std::uint32_t k = 0; k < blocks; ++k) {
      TapBlock& b = v[static_cast<std::size_t>(x) * blocks + k];
      for (int i = 0; i < 4; ++i) {
        b.lanes[i] = pairs[2 * k];
        b.lanes[4 + i] = pairs[2 * k + 1];
      }
    }
  }
  return v;
}

bool haveAvx2() {
  // Asked once per process; the initialisation of a local static is thread-safe.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// --- the passes -----------------------------------------------------------------------

struct Plan {
  // Borrowed, as is dst: both buffers must outlive the plan and the threads that use it. Rows
  // follow each other directly, width x 4 bytes apart.
  const std::uint8_t* src;
  std::uint32_t srcWidth, srcHeight;
  std::uint8_t* dst;
  std::uint32_t dstWidth, dstHeight;
  AxisTaps hTaps, vTaps;
  ResampleKernels kernels;
#if VELANTO_RESAMPLE_AVX2
  std::vector<TapBlock> hBlocks;  // horizontal weights for the AVX2 loop, when it runs
#endif

  Plan(const std::uint8_t* s, std::uint32_t sw, std::uint32_t sh, std::uint8_t* d, std::uint32_t dw, std::uint32_t dh)
      : src(s), srcWidth(sw), srcHeight(sh), dst(d), dstWidth(dw), dstHeight(dh), kernels(kernelChoice.load()) {
#if VELANTO_RESAMPLE_AVX2
    // Settled here so that the row functions need no check of the processor: a plan that keeps
    // Best may use AVX2.
    if (kernels == ResampleKernels::Best && !haveAvx2()) kernels = ResampleKernels::Sse2;
#else
    if (kernels != ResampleKernels::Scalar) kernels = ResampleKernels::Scalar;
#endif
    // An axis whose size does not change gets no taps and is skipped in rows(). Horizontal windows
    // are padded to multiples of four for the AVX2 blocks, otherwise to two so that the pairs come
    // out even.
    if (sw != dw) hTaps = catmullRomTaps(sw, dw, kernels == ResampleKernels::Best ? 4 : 2);
    if (sh != dh) vTaps = catmullRomTaps(sh, dh, 2);
#if VELANTO_RESAMPLE_AVX2
    // The padding is capped at the source width, so the count can still miss a multiple of four:
    // shrinking a width of 6 to 3 uses 6 taps. hBlocks then stays empty and horizontalRow falls
    // back to the SSE2 loop.
    if (kernels == ResampleKernels::Best && sw != dw && hTaps.count % 4 == 0) hBlocks = avx2BlockWeights(hTaps, dw);
#endif
  }

  // `rows` must hold one pointer per vertical tap. The result is as wide as the source, because
  // the horizontal pass comes afterwards.
  void verticalRow(const std::uint8_t* const* rows, std::uint32_t y, std::uint8_t* out) const {
    const std::size_t bytes = static_cast<std::size_t>(srcWidth) * 4;
    const std::int16_t* w = vTaps.weights.data() + static_cast<std::size_t>(y) * vTaps.count;
    const std::int32_t* pairs = vTaps.pairs.data() + static_cast<std::size_t>(y) * vTaps.pairCount();
    switch (kernels) {
#if VELANTO_RESAMPLE_AVX2
      case ResampleKernels::Best: return verticalRowAvx2(rows, w, pairs, vTaps.count, bytes, out);
#endif
#if VELANTO_RESAMPLE_SSE2
      case ResampleKernels::Sse2: return verticalRowSse2(rows, w, pairs, vTaps.count, bytes, out, 0);
#endif
      default: return verticalRowScalar(rows, w, vTaps.count, bytes, out, 0);
    }
  }

  void horizontalRow(const std::uint8_t* in, std::uint8_t* out) const {
#if VELANTO_RESAMPLE_AVX2
    // A filled hBlocks stands for both conditions at once: AVX2 is in use and the tap count suits
    // it.
    if (!hBlocks.empty()) return horizontalRowAvx2(in, hTaps, hBlocks, dstWidth, out);
#endif
#if VELANTO_RESAMPLE_SSE2
    if (kernels != ResampleKernels::Scalar) return horizontalRowSse2(in, hTaps, dstWidth, out, 0);
#endif
    horizontalRowScalar(in, hTaps, dstWidth, out, 0);
  }

  // Changes nothing in the plan and writes nothing but its own output rows and local scratch, so
  // threads may call it on one plan at the same time as long as their ranges do not overlap.
  void rows(std::uint32_t rowBegin, std::uint32_t rowEnd) const {
    const std::size_t srcRowBytes = static_cast<std::size_t>(srcWidth) * 4;
    const std::size_t dstRowBytes = static_cast<std::size_t>(dstWidth) * 4;
    const bool vertical = srcHeight != dstHeight;
    const bool horizontal = srcWidth != dstWidth;
    // Holds one vertically filtered row, needed only when both passes run; with a vertical pass
    // alone the result goes straight to the output.
    std::vector<std::uint8_t> column(vertical && horizontal ? srcRowBytes : 0);
    std::vector<const std::uint8_t*> taps(vTaps.count);
    for (std::uint32_t y = rowBegin; y < rowEnd; ++y) {
      std::uint8_t* out = dst + y * dstRowBytes;
      // Used as it stands only when the heights are equal, in which case output row y comes from
      // source row y.
      const std::uint8_t* mid = src + static_cast<std::size_t>(y) * srcRowBytes;
      if (vertical) {
        // Needs no clamping at the top or bottom, because catmullRomTaps has already moved each
        // window inside the source.
        for (std::uint32_t k = 0; k < vTaps.count; ++k) taps[k] = src + (vTaps.first[y] + k) * srcRowBytes;
        std::uint8_t* target = horizontal ? column.data() : out;
        verticalRow(taps.data(), y, target);
        mid = target;
      }
      if (horizontal) {
        horizontalRow(mid, out);
      } else if (!vertical) {
        // Neither axis changes, so the row is copied.
        std::memcpy(out, mid, dstRowBytes);
      }
    }
  }
};

}  // namespace

// Reaches the plans built after this call; a running job keeps the kernels it started with.
void setResampleKernelsForTesting(ResampleKernels kernels) { kernelChoice.store(kernels); }

// Gives each output pixel its first source pixel and a run of weights that add up to 1, in
// floating point. The runs differ in length, as they are cut at the picture's edges and trimmed of
// zeros at both ends.
ExactTaps catmullRomExactTaps(std::uint32_t in, std::uint32_t out) {
  ExactTaps taps;
  taps.first.resize(out);
  taps.weights.resize(out);
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the kernel by the ratio, so that every source pixel still contributes and
  // fine detail is averaged rather than skipped; enlarging leaves it at its natural width.
  const double stretch = std::max(scale, 1.0);
  const double support = 2.0 * stretch;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Pixel centres lie at half positions. Going from 8 to 4, output 1 has its centre at 3 and a
    // support of 4, so pixels 0 to 7 are tried; pixel 7 is 4.5 away and gets weight 0, which
    // leaves seven weights.
    const double center = (i + 0.5) * scale;
    // Source pixel j (centre j + 0.5) contributes when |j + 0.5 - center| < support.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support - 0.5)));
    const auto hi = std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(std::ceil(center + support - 0.5)));
    std::vector<double> w;
    std::int64_t first = -1;
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double v = keysCubic((static_cast<double>(j) + 0.5 - center) / stretch);
      // Skips zeros before the first weight only. One in the middle must stay, because a weight's
      // position tells which source pixel it belongs to.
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
    // Makes up for the part of the kernel cut off at an edge and for uneven sampling, so that a
    // flat area keeps its value.
    for (double& v : w) v /= sum;
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.weights[i] = std::move(w);
  }
  return taps;
}

// Brings the exact weights into the form the row loops need: windows of one common length, lying
// wholly inside the source, with integer weights that add up to exactly kWeightOne.
AxisTaps catmullRomTaps(std::uint32_t in, std::uint32_t out, std::uint32_t multiple) {
  const ExactTaps exact = catmullRomExactTaps(in, out);
  std::size_t widest = 1;
  for (const auto& w : exact.weights) widest = std::max(widest, w.size());
  // Rounds up to the requested multiple, for example 7 taps to 8 for a multiple of 4.
  std::uint32_t count = static_cast<std::uint32_t>((widest + multiple - 1) / multiple * multiple);
  // A window cannot be longer than the source; this may break the multiple, which the callers
  // allow for.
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
    // Where the true weights start inside the shifted window. Going from 8 to 4 with 8 taps,
    // output 3 starts at pixel 3; the window moves back to 0 and the weights go into slots 3 to 7,
    // behind three zeros.
    const std::uint32_t offset = exact.first[i] - first;
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      fixed[offset + k] = static_cast<std::int16_t>(std::lround(w[k] * AxisTaps::kWeightOne));
      sum += fixed[offset + k];
      // The largest weight takes the rounding remainder below, because a change of a few units
      // matters least there.
      if (w[k] > w[largest]) largest = k;
    }
    // Rounding must not brighten or darken a flat area.
    fixed[offset + largest] = static_cast<std::int16_t>(fixed[offset + largest] + (AxisTaps::kWeightOne - sum));
  }
  // The same weights again, two to a 32-bit value, ready to be broadcast for the multiply-add.
  taps.pairs.assign(static_cast<std::size_t>(out) * taps.pairCount(), 0);
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::int16_t* fixed = taps.weights.data() + static_cast<std::size_t>(i) * count;
    std::int32_t* pairs = taps.pairs.data() + static_cast<std::size_t>(i) * taps.pairCount();
    for (std::uint32_t k = 0; k < count; k += 2) {
      // An odd last weight gets a zero partner.
      const std::uint32_t high = k + 1 < count ? static_cast<std::uint16_t>(fixed[k + 1]) : 0u;
      // The casts to 16 bits keep the sign of a negative low weight out of the high half: -2 and 5
      // become 0x0005FFFE.
      pairs[k / 2] = static_cast<std::int32_t>(static_cast<std::uint16_t>(fixed[k]) | (high << 16));
    }
  }
  return taps;
}

struct ShrinkJob::Impl {
  Plan plan;
  // Groups of kChunkRows output rows, the last one possibly shorter; 0 when a dimension is 0, so
  // that there is nothing to claim or to wait for.
  std::uint32_t chunks;
  // Low half: the next chunk from the top; high half: one past the next chunk
  // from the bottom. The chunks between are unclaimed.
  std::atomic<std::uint64_t> claims;
  // One flag per chunk, set to 1 once its rows are written. A claimed chunk is not yet a finished
  // one.
  std::unique_ptr<std::atomic<std::uint32_t>[]> done;
  // A condition variable rather than atomic wait/notify: the latter loses
  // wake-ups in some standard libraries without a native address wait
  // (MinGW's libstdc++ 12), which hung the consumer for good.
  std::mutex doneMutex;
  std::condition_variable doneChanged;

  Impl(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
       std::uint32_t dh)
      : plan(src, sw, sh, dst, dw, dh),
        chunks(sw == 0 || sh == 0 || dw == 0 ? 0 : (dh + kChunkRows - 1) / kChunkRows),
        claims(static_cast<std::uint64_t>(chunks) << 32),
        done(new std::atomic<std::uint32_t>[chunks]) {
    // Relaxed is enough, as no other thread can know the job during its construction.
    for (std::uint32_t i = 0; i < chunks; ++i) done[i].store(0, std::memory_order_relaxed);
  }
};

ShrinkJob::ShrinkJob(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint8_t* dst,
                     std::uint32_t dstWidth, std::uint32_t dstHeight)
    : impl_(std::make_unique<Impl>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight)) {}

// Defined here because unique_ptr needs the complete Impl to delete it. A helper must have left
// runFromTop before this runs, since it works on the same Impl.
ShrinkJob::~ShrinkJob() = default;

// Both ends share one 64-bit value, so a single exchange settles who gets a chunk even when the
// ends meet. With 10 chunks the halves start at 0 and 10; a claim from the top takes chunk 0 and
// leaves 1 and 10.
bool ShrinkJob::claimTop(std::uint32_t& chunk) {
  std::uint64_t c = impl_->claims.load(std::memory_order_relaxed);
  while (true) {
    const auto top = static_cast<std::uint32_t>(c), bottom = static_cast<std::uint32_t>(c >> 32);
    if (top >= bottom) return false;
    // A failed exchange reloads `c`, and the loop tests for remaining chunks again. Relaxed order
    // will do, because the pixels are published through `done` and not through the claim.
    if (impl_->claims.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
      chunk = top;
      return true;
    }
  }
}

bool ShrinkJob::claimBottom(std::uint32_t& chunk) {
  std::uint64_t c = impl_->claims.load(std::memory_order_relaxed);
  while (true) {
    const auto top = static_cast<std::uint32_t>(c), bottom = static_cast<std::uint32_t>(c >> 32);
    if (top >= bottom) return false;
    // Takes one from the high half alone: 1 and 10 become 1 and 9, and the caller gets chunk 9.
    if (impl_->claims.compare_exchange_weak(c, c - (std::uint64_t{1} << 32), std::memory_order_relaxed)) {
      chunk = bottom - 1;
      return true;
    }
  }
}

// Must be given a chunk just claimed, so that no two threads write the same rows.
void ShrinkJob::make(std::uint32_t chunk) {
  const std::uint32_t begin = chunk * kChunkRows;
  impl_->plan.rows(begin, std::min(impl_->plan.dstHeight, begin + kChunkRows));
  // Release pairs with the acquire in waitForRows: whoever sees the 1 also sees the finished
  // pixels.
  impl_->done[chunk].store(1, std::memory_order_release);
  // Taking the lock orders this store before a waiter's check-then-sleep.
  { std::lock_guard<std::mutex> lock(impl_->doneMutex); }
  impl_->doneChanged.notify_all();
}

// The helper's loop. It returns when nothing is left to claim, though a chunk claimed by
// waitForRows may still be in the making.
void ShrinkJob::runFromTop() {
  std::uint32_t chunk;
  while (claimTop(chunk)) make(chunk);
}

// The waiting thread works instead of sleeping, and from the bottom, away from the rows the helper
// is making next. Without a helper it makes the chunks itself, so the call still completes.
void ShrinkJob::waitForRows(std::uint32_t rows) {
  // A chunk counts as a whole, so one row into it means waiting for all of it; more rows than the
  // picture has are limited to its last chunk.
  const std::uint32_t needed = std::min(impl_->chunks, (rows + kChunkRows - 1) / kChunkRows);
  for (std::uint32_t i = 0; i < needed; ++i) {
    while (impl_->done[i].load(std::memory_order_acquire) == 0) {
      std::uint32_t chunk;
      if (claimBottom(chunk)) {
        // The chunk made is usually not chunk i, so the loop looks at the flag again before it
        // claims another.
        make(chunk);
      } else {
        // Claimed by the helper, in the making.
        std::unique_lock<std::mutex> lock(impl_->doneMutex);
        // The predicate is tested under the lock before sleeping and after each wake-up, which
        // covers a chunk finished in the meantime as well as wake-ups for other chunks.
        impl_->doneChanged.wait(lock, [&] { return impl_->done[i].load(std::memory_order_acquire) != 0; });
      }
    }
  }
}

unsigned resampleThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0 when the count is unknown; that becomes 1.
  return std::clamp(cores, 1u, 8u);
}

void resampleCatmullRom(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint8_t* dst,
                        std::uint32_t dstWidth, std::uint32_t dstHeight, unsigned threads) {
  // With an empty side there is nothing to compute, and dst is left untouched.
  if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return;
  const Plan plan(src, srcWidth, srcHeight, dst, dstWidth, dstHeight);
  // Bands of output rows are independent: each worker runs both passes on its own.
  const std::uint32_t bands = std::max(1u, std::min<std::uint32_t>(threads, std::max(1u, dstHeight / 16)));
  auto bandStart = [&](std::uint32_t b) {
    // Multiplied in 64 bits so that the product cannot overflow. A height of 100 in 3 bands starts
    // at 0, 33 and 66 and ends at 100, without gaps or overlaps.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(dstHeight) * b / bands);
  };
  std::vector<std::thread> workers;
  workers.reserve(bands - 1);
  for (std::uint32_t b = 1; b < bands; ++b) {
    // The limits are captured by value because `b` moves on; the plan is shared by reference and
    // must live until the joins below.
    workers.emplace_back([&plan, from = bandStart(b), to = bandStart(b + 1)] { plan.rows(from, to); });
  }
  // The calling thread makes the first band itself, so one thread fewer than there are bands is
  // started.
  plan.rows(0, bandStart(1));
  for (auto& w : workers) w.join();
}

}  // namespace velanto::capture
