#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velanto::capture {

// Per-output-pixel filter taps of one axis, in fixed point (weights sum to
// exactly kWeightOne for every output pixel). Every output pixel has the same
// number of taps, and every tap window lies inside the source.
struct AxisTaps {
  static constexpr int kWeightBits = 14;
  static constexpr int kWeightOne = 1 << kWeightBits;
  std::uint32_t count = 0;          // taps per output pixel
  std::vector<std::uint32_t> first;  // first source index, per output pixel
  std::vector<std::int16_t> weights;  // count weights per output pixel
  // The same weights two by two, (w[k] | w[k+1] << 16), (count + 1) / 2 per
  // output pixel, as the multiply-add instructions take them.
  std::vector<std::int32_t> pairs;
  std::uint32_t pairCount() const { return (count + 1) / 2; }
};

// Catmull-Rom (Keys cubic, a = -0.5, support 2) taps for resampling `in`
// samples to `out`; when shrinking by r the kernel is stretched by r. The
// tap count is rounded up to a multiple of `multiple` (2 or 4) with zero
// weights where the source is wide enough, for the vector loops.
AxisTaps catmullRomTaps(std::uint32_t in, std::uint32_t out, std::uint32_t multiple = 2);

// The same weights before fixed-point rounding, for checks against the
// continuous filter: for output pixel i, `first[i]` and the normalised weights.
struct ExactTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<double>> weights;
};
ExactTaps catmullRomExactTaps(std::uint32_t in, std::uint32_t out);

// Resamples a 4-byte-per-pixel picture (channel order irrelevant, all four
// channels filtered alike) to exactly dstWidth x dstHeight. Separable: a
// vertical then a horizontal pass per output row. Output rows are split
// between `threads` worker threads started and joined inside the call.
void resampleCatmullRom(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight,
                        std::uint8_t* dst, std::uint32_t dstWidth, std::uint32_t dstHeight, unsigned threads);

// The same result computed on the calling thread from the top row down.
// `rowsDone` is raised (with release order, and notified) every few rows,
// so that a consumer on another thread can work on the rows above it while
// the rest is still being resampled.
void resampleCatmullRomInOrder(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight,
                               std::uint8_t* dst, std::uint32_t dstWidth, std::uint32_t dstHeight,
                               std::atomic<std::uint32_t>& rowsDone);

// Which inner loops run: the widest the processor has, or the narrower ones
// (so that tests can check every variant on any machine).
enum class ResampleKernels { Best, Sse2, Scalar };
void setResampleKernelsForTesting(ResampleKernels kernels);

// The threads used by the capture body: every core, at most a handful.
unsigned resampleThreads();

}  // namespace velanto::capture
