#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// One shrink shared between a helper thread and the consumer of its rows
// (the JPEG encoder). Rows are made in chunks of 16: the helper takes
// chunks from the top down with runFromTop(); the consumer calls
// waitForRows(n) before it reads rows 0 .. n-1, and while those are not ready
// it works on chunks from the bottom up instead of idling. Each chunk is made
// exactly once, by whichever thread claims it.
class ShrinkJob {
 public:
  ShrinkJob(const std::uint8_t* src, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint8_t* dst,
            std::uint32_t dstWidth, std::uint32_t dstHeight);
  ~ShrinkJob();
  ShrinkJob(const ShrinkJob&) = delete;
  ShrinkJob& operator=(const ShrinkJob&) = delete;

  void runFromTop();
  void waitForRows(std::uint32_t rows);

  static constexpr std::uint32_t kChunkRows = 16;

 private:
  bool claimTop(std::uint32_t& chunk);
  bool claimBottom(std::uint32_t& chunk);
  void make(std::uint32_t chunk);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Which inner loops run: the widest the processor has, or the narrower ones
// (so that tests can check every variant on any machine).
enum class ResampleKernels { Best, Sse2, Scalar };
void setResampleKernelsForTesting(ResampleKernels kernels);

// The threads used by the capture body: every core, at most a handful.
unsigned resampleThreads();

}  // namespace velanto::capture
