/*
 * Checks the Catmull-Rom shrinking code against a slow double-precision model and against itself.
 * noise() supplies repeatable pictures, and reference() runs referenceAxis() down the columns and
 * then along the rows to say what the bytes should be, give or take one level. The later tests
 * compare exactly: scalar loops against vector ones, one thread against several, and a ShrinkJob
 * shared with a helper against one finished by its consumer. The last test looks at the tap tables
 * directly, without any pixels.
 */
#include "capture/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <thread>

namespace velanto::capture {
namespace {

// The generator is seeded only by the argument, so a failing case gives the same bytes on every
// run. Each byte is the low eight bits of one draw, four bytes to a pixel.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// The continuous Catmull-Rom kernel, written out independently of the code
// under test.
double catmullRom(double x) {
  // The kernel is even, so only the distance matters. It gives 1 at 0, 0.5625 at 0.5 and 0 at both
  // 1 and 2, and it is negative between 1 and 2, which is why results can leave the byte range.
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// Brute-force separable resample in double precision: every source pixel is
// weighed by the stretched kernel and the weights normalised per output pixel.
std::vector<double> referenceAxis(const std::vector<double>& in, std::uint32_t inLen, std::uint32_t outLen,
                                  std::size_t stride, std::size_t lines, std::size_t lineStride) {
  // The result is packed line after line whatever the input layout was. stride is the step between
  // neighbouring samples on the axis and lineStride the step between lines, both counted in
  // doubles, so one function serves rows and columns.
  std::vector<double> out(lines * outLen * 4);
  const double scale = static_cast<double>(inLen) / outLen;
  // Shrinking widens the kernel by the ratio: 96 to 64 gives 1.5, so it reaches 3 source pixels to
  // each side instead of 2. Enlarging would keep the plain kernel.
  const double stretch = std::max(1.0, scale);
  for (std::size_t line = 0; line < lines; ++line) {
    for (std::uint32_t o = 0; o < outLen; ++o) {
      // Positions are pixel centres in source units. At ratio 1.5, output pixel 0 sits at 0.75, a
      // quarter of a pixel past the centre of source pixel 0.
      const double center = (o + 0.5) * scale;
      double acc[4] = {0, 0, 0, 0};
      double sum = 0;
      for (std::uint32_t i = 0; i < inLen; ++i) {
        const double w = catmullRom((i + 0.5 - center) / stretch);
        if (w == 0) continue;
        sum += w;
        for (int c = 0; c < 4; ++c) acc[c] += w * in[line * lineStride + i * stride + c];
      }
      // Dividing by the weights actually used makes up for the part of the kernel that hangs over
      // the picture's edge. The value is neither rounded nor clamped here.
      for (int c = 0; c < 4; ++c) out[(line * outLen + o) * 4 + c] = acc[c] / sum;
    }
  }
  return out;
}

std::vector<double> reference(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                              std::uint32_t ow, std::uint32_t oh) {
  std::vector<double> in(src.begin(), src.end());
  // Vertical pass over columns (lines = columns), result laid out column-major.
  std::vector<double> vertical = referenceAxis(in, h, oh, static_cast<std::size_t>(w) * 4, w, 4);
  // Back to row-major, rounded to bytes between passes as the fixed-point code does.
  std::vector<double> mid(static_cast<std::size_t>(oh) * w * 4);
  // The vertical result is indexed by column first, so it is transposed here. The clamp is needed
  // because the negative lobes can push a value below 0 or above 255.
  for (std::uint32_t x = 0; x < w; ++x)
    for (std::uint32_t y = 0; y < oh; ++y)
      for (int c = 0; c < 4; ++c)
        mid[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            std::clamp(std::round(vertical[(static_cast<std::size_t>(x) * oh + y) * 4 + c]), 0.0, 255.0);
  // This pass stays in doubles; the test rounds and clamps it when comparing.
  return referenceAxis(mid, w, ow, 4, oh, static_cast<std::size_t>(w) * 4);
}

TEST(Resample, MatchesTheContinuousFilterWithinRounding) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {96, 54, 64, 36},    // 1.5, the 4k -> 1440p ratio
      {80, 60, 40, 30},    // 2
      {77, 41, 23, 9},     // odd ratios
      {50, 30, 49, 30},    // barely shrunk, height unchanged
      {64, 3, 5, 1},       // to one row
      {40, 20, 40, 13},    // width unchanged
      {7, 5, 2, 2},        // fewer source pixels than the stretched support
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.ow) + "x" +
                 std::to_string(c.oh));
    const std::vector<std::uint8_t> src = noise(c.w, c.h, c.w * 131 + c.h);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.ow) * c.oh * 4);
    resampleCatmullRom(src.data(), c.w, c.h, dst.data(), c.ow, c.oh, 1);
    const std::vector<double> ref = reference(src, c.w, c.h, c.ow, c.oh);
    // Keeping only the largest difference gives one report per size instead of one per byte.
    int worst = 0;
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const int expected = static_cast<int>(std::clamp(std::round(ref[i]), 0.0, 255.0));
      worst = std::max(worst, std::abs(dst[i] - expected));
    }
    EXPECT_LE(worst, 1) << "largest difference from the exact filter";
  }
}

// Restores the automatic choice of inner loops after a test forces one.
struct KernelScope {
  // The destructor sets Best, not the earlier choice, so an inner scope would also end the effect
  // of an outer one.
  explicit KernelScope(ResampleKernels k) { setResampleKernelsForTesting(k); }
  ~KernelScope() { setResampleKernelsForTesting(ResampleKernels::Best); }
};

TEST(Resample, EveryVectorVariantGivesTheBytesOfThePortableLoops) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  // Widths that leave tails after 16- and 32-byte blocks and odd output counts.
  const Case cases[] = {{3840 / 8, 2160 / 8, 2560 / 8, 1440 / 8}, {101, 67, 33, 20}, {97, 5, 96, 5}, {9, 9, 3, 7},
                        {1000, 2, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.ow) + "x" +
                 std::to_string(c.oh));
    const std::vector<std::uint8_t> src = noise(c.w, c.h, c.w + 7 * c.h);
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(c.ow) * c.oh * 4);
    {
      // The braces end the scalar choice before the loop below picks other kernels.
      KernelScope scope(ResampleKernels::Scalar);
      resampleCatmullRom(src.data(), c.w, c.h, expected.data(), c.ow, c.oh, 1);
    }
    for (ResampleKernels k : {ResampleKernels::Sse2, ResampleKernels::Best}) {
      KernelScope scope(k);
      std::vector<std::uint8_t> got(expected.size());
      resampleCatmullRom(src.data(), c.w, c.h, got.data(), c.ow, c.oh, 2);
      EXPECT_EQ(got, expected) << (k == ResampleKernels::Best ? "best" : "sse2");
      // Shared between a helper and the consumer, or made by the consumer alone.
      std::vector<std::uint8_t> shared(expected.size());
      {
        // The helper holds a reference to the job, so it must be joined before this block destroys
        // the job.
        ShrinkJob job(src.data(), c.w, c.h, shared.data(), c.ow, c.oh);
        std::thread helper([&job] { job.runFromTop(); });
        // Asks for growing row counts while the helper works. With 20 rows it waits for 1, 6, 11
        // and 16, so the wait after the loop is what covers the last rows.
        for (std::uint32_t rows = 1; rows <= c.oh; rows += 5) job.waitForRows(rows);
        job.waitForRows(c.oh);
        helper.join();
      }
      EXPECT_EQ(shared, expected);
      std::vector<std::uint8_t> alone(expected.size());
      {
        // Nobody calls runFromTop() here, so waitForRows() has to produce every row itself.
        ShrinkJob job(src.data(), c.w, c.h, alone.data(), c.ow, c.oh);
        job.waitForRows(c.oh);
      }
      EXPECT_EQ(alone, expected);
    }
  }
}

TEST(Resample, FlatColourStaysExactlyFlat) {
  // 0 and 255 sit at the ends of the byte range, where clamping could hide an overshoot; 37 and
  // 200 lie inside it, where an error in either direction stays visible.
  std::vector<std::uint8_t> src(static_cast<std::size_t>(301) * 157 * 4);
  for (std::size_t i = 0; i < src.size(); i += 4) {
    src[i] = 0;
    src[i + 1] = 255;
    src[i + 2] = 37;
    src[i + 3] = 200;
  }
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(113) * 59 * 4);
  resampleCatmullRom(src.data(), 301, 157, dst.data(), 113, 59, 2);
  for (std::size_t i = 0; i < dst.size(); i += 4) {
    // ASSERT stops at the first wrong pixel, where EXPECT could report all 6667.
    ASSERT_EQ(dst[i], 0);
    ASSERT_EQ(dst[i + 1], 255);
    ASSERT_EQ(dst[i + 2], 37);
    ASSERT_EQ(dst[i + 3], 200);
  }
}

TEST(Resample, ThreadCountDoesNotChangeTheResult) {
  const std::vector<std::uint8_t> src = noise(384, 216, 7);
  std::vector<std::uint8_t> one(static_cast<std::size_t>(256) * 144 * 4);
  resampleCatmullRom(src.data(), 384, 216, one.data(), 256, 144, 1);
  for (unsigned threads : {2u, 3u, 8u}) {
    std::vector<std::uint8_t> many(one.size());
    resampleCatmullRom(src.data(), 384, 216, many.data(), 256, 144, threads);
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

TEST(Resample, TapsCoverTheStretchedSupportAndSumToOne) {
  for (auto [in, out] : {std::pair{3840u, 2560u}, std::pair{1366u, 1024u}, std::pair{2160u, 1440u}, std::pair{1000u, 1u}}) {
    const ExactTaps exact = catmullRomExactTaps(in, out);
    const AxisTaps fixed = catmullRomTaps(in, out);
    const double scale = static_cast<double>(in) / out;
    for (std::uint32_t i = 0; i < out; ++i) {
      const auto& w = exact.weights[i];
      // The exact weights are doubles, so their sum gets a tiny tolerance; the integer weights
      // below must add up with none.
      EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12);
      const double center = (i + 0.5) * scale;
      // Every source pixel within the stretched support (2 * scale) is a tap.
      const double firstCentre = exact.first[i] + 0.5;
      // Taps are consecutive source pixels, so the last centre is the first one plus size minus 1.
      const double lastCentre = exact.first[i] + w.size() - 0.5;
      EXPECT_LE(center - firstCentre, 2 * std::max(1.0, scale));
      EXPECT_LE(lastCentre - center, 2 * std::max(1.0, scale));
      // Checks that the window does not start too late. For 3840 to 2560 and output pixel 2, the
      // centre is 3.75 and the reach 3: pixel 1 at 1.5 is inside, pixel 0 at 0.5 is 3.25 away and
      // may be left out. A window starting at pixel 0 has nothing before it to check.
      if (exact.first[i] > 0) {
        EXPECT_GE(center - (firstCentre - 1), 2 * std::max(1.0, scale) - 1e-9);
      }
      int sum = 0;
      // The integer weights lie in one flat array with the same count for each output pixel, so
      // pixel i starts at i * count.
      for (std::uint32_t k = 0; k < fixed.count; ++k) sum += fixed.weights[i * fixed.count + k];
      ASSERT_EQ(sum, AxisTaps::kWeightOne);
      // Reading count pixels from first must not run past the end of the source.
      ASSERT_LE(fixed.first[i] + fixed.count, in);
    }
  }
}

}  // namespace
}  // namespace velanto::capture
