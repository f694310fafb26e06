/*
 * Checks the path from a monitor listing to a base64 JPEG: which monitor is chosen, how its
 * picture is shrunk, how it is encoded and which error text each failure gives. The tests feed a
 * FakeScreenCapturer with pictures made here, run captureScreenFrame and read the result back with
 * the segment walk, the libjpeg decode or a byte comparison. A few call a single step directly,
 * such as shrunkSize or selectMonitor. Expected bytes and sizes depend on the exact pictures, so a
 * change to a picture helper can shift several tests at once.
 */
#include "capture/capture_frame.h"
#include "platform/monitor_choice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "capture/base64.h"
#include "capture/frame_size.h"
#include "capture/jpeg_frame.h"
#include "fakes/fake_screen_capturer.h"
#include "fakes/jpeg_frame_settings.h"
#include "fakes/jpeg_inspect.h"
#include "reference_frames.h"

namespace velanto::capture {
namespace {

using fakes::FakeMonitorSetup;
using fakes::FakeScreenCapturer;
using fakes::makePicture;
using fakes::makeSolidPicture;
using platform::CapturedPicture;
using platform::PixelOrder;

// Four quadrants of distinct colours (RGBA), with the given alpha.
CapturedPicture quadrantPicture(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255,
                                PixelOrder order = PixelOrder::Rgba) {
  // Order: top left, top right, bottom left, bottom right.
  // DecodesBackToThePictureAtFullSizeAndShrunk repeats this table and must change with it.
  static constexpr std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 230, 20}};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The lower half adds 2 and the right half adds 1. With an odd size the extra row or column
      // goes to the lower or right half: of 17 rows, 0 to 7 are upper and 8 to 16 lower.
      const auto* c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Red and blue trade places for Bgra, so both orders describe the same visible colours.
      p[0] = order == PixelOrder::Rgba ? c[0] : c[2];
      p[1] = c[1];
      p[2] = order == PixelOrder::Rgba ? c[2] : c[0];
      p[3] = alpha;
    }
  }
  return makePicture(w, h, std::move(bytes), order);
}

// The monitor reports the size of its picture, so monitorWidth and monitorHeight agree with the
// pixels unless a test overrides them afterwards.
FakeMonitorSetup monitorShowing(CapturedPicture picture, bool primary = true) {
  FakeMonitorSetup m;
  m.primary = primary;
  m.width = picture.width;
  m.height = picture.height;
  m.picture = std::move(picture);
  return m;
}

// A decoding failure is recorded without stopping the test; the caller then gets an empty vector,
// so it must check the size before indexing.
std::vector<std::uint8_t> jpegOf(const CapturedFrame& frame) {
  auto bytes = testing::decodeBase64(frame.dataBase64);
  EXPECT_TRUE(bytes.has_value()) << "data_base64 is not valid padded base64";
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Runs the whole capture on a new capturer for each call, so no state carries over between two
// encodings being compared. The default maxWidth of 0 keeps the picture at full size.
std::vector<std::uint8_t> encodeOnce(const CapturedPicture& picture, std::uint8_t quality, std::uint32_t maxWidth = 0) {
  FakeScreenCapturer capturer({monitorShowing(picture)});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, maxWidth, quality);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error());
  return frame.ok() ? jpegOf(frame.value()) : std::vector<std::uint8_t>{};
}

// --- sizes ---------------------------------------------------------------

// One rule for the size: the rule itself for every case, and the picture the
// capture really encodes wherever the case is small enough to make.
TEST(CaptureSize, TheShrinkRuleAndTheEncodedPicture) {
  struct Case {
    std::uint32_t maxWidth, w, h, outW, outH;
  };
  // The height is maxWidth * h / w rounded down, and at least 1: 1024 * 768 / 1366 is 575.7, so
  // 575. In the last row 3840 * 4000000000 / 4294967295 is 3576.3, so 3576.
  const Case cases[] = {
      {2560, 3840, 2160, 2560, 1440}, {1600, 1920, 1080, 1600, 900}, {1024, 1366, 768, 1024, 575},
      {2560, 1920, 1080, 1920, 1080}, {2560, 2560, 1440, 2560, 1440}, {0, 5120, 2880, 5120, 2880},
      {2560, 2561, 1440, 2560, 1439},  // one pixel wider is scaled
      {640, 640, 360, 640, 360},       // as wide as the limit: not scaled
      {640, 641, 360, 640, 359},       // one pixel wider: scaled to the limit
      {0, 900, 300, 900, 300},         // 0: never scaled
      {1000, 4000, 3, 1000, 1},        // 0.75 rounds down to 0, raised to 1
      {300, 1200, 2, 300, 1},          // computes to 0 high: 1
      {100, 100, 1, 100, 1},           // exactly as wide: untouched
      {3840, 300, 200, 300, 200},      // never enlarged
      // M * H overflows 32 bits: the product must be exact in 64 bits.
      {3840, 4294967295u, 4000000000u, 3840, 3576},
  };
  // 1920x1080 is 2,073,600 pixels and still gets encoded; 2560x1440 is 3,686,400, so there only
  // the rule is checked.
  constexpr std::uint64_t kEncodedUpTo = 2'100'000;  // pixels of a picture made for the case
  for (const Case& c : cases) {
    EXPECT_EQ(shrunkSize(c.w, c.h, c.maxWidth), std::make_pair(c.outW, c.outH))
        << c.maxWidth << ", " << c.w << "x" << c.h;
    // Widened before multiplying: the product of the last case, about 1.7e19, still fits in 64
    // unsigned bits but would wrap in 32.
    if (std::uint64_t{c.w} * c.h > kEncodedUpTo) continue;
    FakeScreenCapturer capturer({monitorShowing(makeSolidPicture(c.w, c.h))});
    Result<CapturedFrame> frame = captureScreenFrame(capturer, c.maxWidth, 88);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame.value().width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(frame.value().height, c.outH) << c.w << "x" << c.h;
    // The size is also read from the JPEG itself, since the reported members could be right while
    // the encoded picture is not.
    auto decoded = testing::decodeJpeg(jpegOf(frame.value()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, static_cast<int>(c.outW));
    EXPECT_EQ(decoded->height, static_cast<int>(c.outH));
  }
}

TEST(CaptureFrame, ShrinksA4kPrimaryMonitorAndAnswersEveryMember) {
  FakeScreenCapturer capturer({monitorShowing(quadrantPicture(3840, 2160))});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame.value().width, 2560u);
  EXPECT_EQ(frame.value().height, 1440u);
  // The monitor's own size is reported unshrunk beside the frame's size.
  EXPECT_EQ(frame.value().monitorWidth, 3840u);
  EXPECT_EQ(frame.value().monitorHeight, 2160u);
  EXPECT_EQ(frame.value().contentType, "image/jpeg");
  const std::vector<std::uint8_t> jpeg = jpegOf(frame.value());
  // Stops the test here if the frame is too short, because the next lines index its first and last
  // two bytes.
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg.back(), 0xD9);
  auto decoded = testing::decodeJpeg(jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 2560);
  EXPECT_EQ(decoded->height, 1440);
}

// --- quality ---------------------------------------------------------------

TEST(CaptureQuality, ClampedTo35Through95) {
  const std::pair<int, int> cases[] = {{88, 88}, {82, 82}, {10, 35}, {100, 95}, {0, 35}, {255, 95}, {35, 35}, {95, 95}};
  for (auto [q, expected] : cases) EXPECT_EQ(clampJpegQuality(q), expected) << q;

  const CapturedPicture picture = quadrantPicture(96, 64);
  EXPECT_EQ(encodeOnce(picture, 1), encodeOnce(picture, 35));
  EXPECT_EQ(encodeOnce(picture, 95), encodeOnce(picture, 100));
  EXPECT_EQ(encodeOnce(picture, 0), encodeOnce(picture, 35));
  EXPECT_EQ(encodeOnce(picture, 255), encodeOnce(picture, 95));
  // Neighbouring values just inside the range must differ. Without these two checks, a clamp that
  // was too narrow, say from 36 to 94, would still pass the encoding comparisons above.
  EXPECT_NE(encodeOnce(picture, 35), encodeOnce(picture, 36));
  EXPECT_NE(encodeOnce(picture, 94), encodeOnce(picture, 95));
}

// --- base64 ----------------------------------------------------------------

TEST(Base64, StandardAlphabetWithPadding) {
  // The last vector reaches the two symbols outside letters and digits: FB FF BF splits into 62,
  // 63, 62, 63.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encodeBase64(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoded);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths 250 to 256 cover each remainder modulo 3, and the last one includes all 256 byte
  // values. For 250 bytes the text has 4 * 84 = 336 characters.
  for (std::size_t n = 250; n <= 256; ++n) {
    const std::string text = encodeBase64(all.data(), n);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(testing::decodeBase64(text), std::vector<std::uint8_t>(all.begin(), all.begin() + n));
  }
}

TEST(Base64, FrameTextLengthAndPaddingFollowTheJpegLength) {
  // Pictures of different sizes give JPEG lengths of every residue mod 3.
  std::array<bool, 3> seen{};
  // Widens the picture until JPEG lengths with remainders 0, 1 and 2 have been seen, at most up to
  // a width of 39.
  for (std::uint32_t w = 8; w < 40 && !(seen[0] && seen[1] && seen[2]); ++w) {
    FakeScreenCapturer capturer({monitorShowing(quadrantPicture(w, 17))});
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 0, 88);
    ASSERT_TRUE(frame.ok());
    const std::string& text = frame.value().dataBase64;
    const std::vector<std::uint8_t> jpeg = jpegOf(frame.value());
    const std::size_t n = jpeg.size();
    seen[n % 3] = true;
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(text.size() % 4, 0u);
    // Counts the trailing '=' signs. A remainder of 1 needs two and a remainder of 2 needs one;
    // the outer modulo turns the 3 of a remainder of 0 into none.
    const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, (3 - n % 3) % 3) << "n = " << n;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  // Without this the loop could end with a padding case untested and still pass.
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// --- JPEG stream -------------------------------------------------------------

TEST(CaptureJpeg, SegmentsTablesAndComponentsAreTheFrameSettings) {
  // 49, 50 and 51 straddle the point where the scaling formula in ijgTable changes: they give
  // scales of 102, 100 and 98. 35 and 95 are the ends of the clamped range.
  for (int quality : {35, 49, 50, 51, 75, 82, 88, 95}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const std::vector<std::uint8_t> jpeg = encodeOnce(quadrantPicture(70, 45), static_cast<std::uint8_t>(quality));
    EXPECT_TRUE(testing::followsFrameSettings(jpeg, 70, 45, quality));
  }
}

// A picture with flat areas, sharp edges, gradients and fine detail, so that
// the colour conversion, the DCT, the quantisation and the entropy coder all
// leave their mark on the bytes.
CapturedPicture referencePicture() {
  constexpr std::uint32_t w = 122, h = 70;  // partial blocks at the right and bottom edges
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // A hash of the position instead of a random generator; the unsigned arithmetic wraps the
      // same way everywhere, so each build gets identical pixels. Changing any constant here
      // invalidates the reference frames.
      const std::uint32_t n = (x * 73856093u) ^ (y * 19349663u);
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      // A checkerboard of 8 by 8 cells: blue is 25 at (0, 0) and 230 at (8, 0).
      p[2] = ((x / 8 + y / 8) % 2) != 0 ? 230 : 25;
      // Covers x 80 to 121 and y 40 to 69, replacing the gradients in the lower right corner.
      if (x >= 80 && y >= 40) {  // a patch of noise
        p[0] = static_cast<std::uint8_t>(n);
        p[1] = static_cast<std::uint8_t>(n >> 8);
        p[2] = static_cast<std::uint8_t>(n >> 16);
      }
      p[3] = 255;
    }
  }
  return makePicture(w, h, std::move(bytes));
}

// Where `actual` first departs from `expected`: the offset, and the segment
// of `expected` it falls in.
std::string firstDifference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual) {
  // If one vector is a prefix of the other, this ends at the shorter length, and the sizes in the
  // message show the difference.
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Stays as it is when the difference lies beyond the SOS header.
  std::string where = "entropy-coded data";
  // Starts after the two SOI bytes and steps from segment to segment by the stored lengths of
  // `expected`, which has to be a well-formed frame.
  for (std::size_t pos = 2; pos + 4 <= expected.size();) {
    const std::size_t end = pos + 2 + ((std::size_t{expected[pos + 2]} << 8) | expected[pos + 3]);
    // Segments are visited in order, so the first one that ends past the offset is the one that
    // holds it.
    if (at < end) {
      char marker[8];
      std::snprintf(marker, sizeof marker, "ff %02x", expected[pos + 1]);
      where = std::string("segment ") + marker;
      break;
    }
    // No lengths follow the SOS header, so walking on would read coded data as a segment length.
    if (expected[pos + 1] == 0xDA) break;
    pos = end;
  }
  // Offsets 0 and 1 also satisfy the test for the first segment in the loop, so they are corrected
  // here.
  if (at < 2) where = "SOI";
  return "first difference at byte " + std::to_string(at) + " (" + where + "); " + std::to_string(actual.size()) +
         " bytes against " + std::to_string(expected.size());
}

// The reference frames are the Linux build's encoder output (Debian's
// libjpeg62-turbo) for referencePicture(), compiled into every build from
// tests/fixtures/. A build whose encoder writes other bytes, the Windows one
// with its own libjpeg-turbo included, fails here and leaves its bytes in its
// working directory (reference_frame_q*.actual.jpg) for a look; after a
// deliberate change of the frames, the Linux build's are the new fixtures.
TEST(CaptureJpeg, BytesAreTheLinuxEncodersForTheSamePicture) {
  const std::pair<int, const std::vector<std::uint8_t>*> references[] = {
      {88, &testing::kReferenceFrameQ88}, {82, &testing::kReferenceFrameQ82}};
  for (const auto& [quality, reference] : references) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const std::vector<std::uint8_t> jpeg = encodeOnce(referencePicture(), static_cast<std::uint8_t>(quality));
    // Checked apart from the bytes: if this passes and the comparison below fails, the headers and
    // tables are as expected and the difference is in the coded data.
    EXPECT_TRUE(testing::followsFrameSettings(jpeg, 122, 70, quality));
    if (jpeg != *reference) {
      const std::string kept = "reference_frame_q" + std::to_string(quality) + ".actual.jpg";
      if (std::FILE* f = std::fopen(kept.c_str(), "wb")) {
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
      }
      // Does not end the test, so the other quality is still compared and its bytes are kept as
      // well.
      ADD_FAILURE() << "not the Linux encoder's bytes: " << firstDifference(*reference, jpeg) << "; written to "
                    << kept;
    }
  }
}

TEST(CaptureJpeg, AlphaAndPixelOrderDoNotChangeTheBytes) {
  const std::vector<std::uint8_t> opaque = encodeOnce(quadrantPicture(64, 48, 255), 88);
  // The monitor pictures differ in alpha alone, so any use of alpha in the colour conversion would
  // show up as different bytes.
  EXPECT_EQ(encodeOnce(quadrantPicture(64, 48, 0), 88), opaque);
  EXPECT_EQ(encodeOnce(quadrantPicture(64, 48, 77, PixelOrder::Bgra), 88), opaque);
  // The same holds after a shrink, where alpha passes through the filter too.
  const std::vector<std::uint8_t> shrunk = encodeOnce(quadrantPicture(128, 96, 255), 88, 64);
  // With alpha 0, a filter that weighted colours by alpha would lose them, and the bytes would
  // differ from the opaque picture's.
  EXPECT_EQ(encodeOnce(quadrantPicture(128, 96, 0), 88, 64), shrunk);
  EXPECT_EQ(encodeOnce(quadrantPicture(128, 96, 9, PixelOrder::Bgra), 88, 64), shrunk);
}

TEST(CaptureJpeg, FramesLargerThanTheReservedBufferAreWhole) {
  // Noise at the top quality needs far more than a quarter byte a pixel.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(300) * 200 * 4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const CapturedPicture noise = makePicture(300, 200, std::move(bytes));
  const std::vector<std::uint8_t> jpeg = encodeOnce(noise, 95);
  // More than one byte a pixel, 60,000 in all, where a quarter byte a pixel would be 15,000.
  EXPECT_GT(jpeg.size(), 300u * 200u);
  // SOI, APP0, SOF0, two DQT, four DHT, SOS, the data and EOI make 12. A frame cut off at the end
  // lacks the closing FF D9, and jpegSegments then returns none.
  EXPECT_EQ(testing::jpegSegments(jpeg).size(), 12u);
  auto decoded = testing::decodeJpeg(jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 300);
  EXPECT_EQ(decoded->height, 200);
}

TEST(CaptureJpeg, DecodesBackToThePictureAtFullSizeAndShrunk) {
  const std::uint8_t expected[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 230, 20}};
  // 0 keeps 640x400; 300 shrinks it to 300x187, as 300 * 400 / 640 is 187.5.
  for (std::uint32_t maxWidth : {0u, 300u}) {
    const std::vector<std::uint8_t> jpeg = encodeOnce(quadrantPicture(640, 400), 88, maxWidth);
    auto decoded = testing::decodeJpeg(jpeg);
    ASSERT_TRUE(decoded.has_value());
    const int w = decoded->width, h = decoded->height;
    // Centres of the quadrants, in the order of `expected`. They lie far from the colour edges,
    // where the shrink and the JPEG coding blend neighbouring colours.
    const int spots[4][2] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (int q = 0; q < 4; ++q) {
      const std::uint8_t* px = decoded->at(spots[q][0], spots[q][1]);
      for (int c = 0; c < 3; ++c) {
        // JPEG is lossy, so each channel may be off by up to 6.
        EXPECT_NEAR(px[c], expected[q][c], 6) << "maxWidth " << maxWidth << " quadrant " << q << " channel " << c;
      }
    }
  }
}

TEST(CaptureJpeg, HeaderReorderRejectsWhatIsNotAJpegHeader) {
  std::vector<std::uint8_t> notJpeg = {0x00, 0x01, 0x02, 0x03};
  EXPECT_FALSE(reorderJpegHeader(notJpeg.data(), notJpeg.size()).ok());
  // The APP0 length of 16 puts the segment's end at offset 20, but there are only 7 bytes.
  std::vector<std::uint8_t> truncated = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J'};
  EXPECT_FALSE(reorderJpegHeader(truncated.data(), truncated.size()).ok());
}

// --- monitor selection -------------------------------------------------------

TEST(CaptureMonitor, FirstPrimaryElseTheLastOfAFreshListing) {
  // `chosen` is the index of the monitor expected to be captured, and `listings` the number of
  // listMonitors() calls. A second listing is expected when no monitor of the first answers yes,
  // be it by false or by an error.
  struct Case {
    const char* name;
    std::vector<Result<bool>> primary;
    int chosen;
    int listings;
  };
  const Case cases[] = {
      {"second primary", {false, true, false}, 1, 1},
      {"first primary wins", {true, true}, 0, 1},
      {"none primary", {false, false, false}, 2, 2},
      {"errors count as not primary", {fail("x"), true}, 1, 1},
      {"all errors", {fail("x"), fail("y")}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeMonitorSetup> setups;
    for (std::size_t i = 0; i < c.primary.size(); ++i) {
      FakeMonitorSetup m;
      m.primary = c.primary[i];
      m.width = static_cast<std::uint32_t>(100 + i);  // tells the monitors apart
      m.height = std::uint32_t{50};
      setups.push_back(m);
    }
    FakeScreenCapturer capturer(setups);
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 0, 88);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // The width carries the index: 102 means the third monitor was captured.
    EXPECT_EQ(frame.value().width, 100u + c.chosen);
    EXPECT_EQ(capturer.listings(), c.listings);
    EXPECT_EQ(capturer.captures(), 1);
    // As the last entry, it also shows that the monitor is asked nothing more once its picture is
    // taken.
    EXPECT_EQ(capturer.calls().back(), "capture(" + std::to_string(c.chosen) + ")");
  }
}

TEST(CaptureMonitor, PrimaryWalkStopsAtTheFirstYes) {
  std::vector<FakeMonitorSetup> setups(3);
  setups[1].primary = true;
  FakeScreenCapturer capturer(setups);
  ASSERT_TRUE(platform::selectMonitor(capturer).ok());
  // The exact list shows that monitor 2 is not asked and that selecting reads no size.
  EXPECT_EQ(capturer.calls(), (std::vector<std::string>{"list", "isPrimary(0)", "isPrimary(1)"}));
}

TEST(CaptureMonitor, ListingFailures) {
  {
    FakeScreenCapturer capturer;
    capturer.scriptedListings.push_back(fail("sin servidor X"));
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), "No se pudieron listar monitores: sin servidor X");
    EXPECT_EQ(capturer.captures(), 0);
  }
  {
    FakeScreenCapturer capturer({FakeMonitorSetup{}});
    // One monitor that is not primary, so the selection goes on to a second listing, which is the
    // one that fails.
    capturer.scriptedListings.push_back(std::vector<FakeMonitorSetup>{FakeMonitorSetup{}});
    capturer.scriptedListings.push_back(fail("se fue"));
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
    ASSERT_FALSE(frame.ok());
    // A failure of the second listing gives the same text as an empty one; its own reason, "se
    // fue", does not appear.
    EXPECT_EQ(frame.error(), "No se encontró ningún monitor disponible");
    EXPECT_EQ(capturer.listings(), 2);
  }
  {
    FakeScreenCapturer capturer;  // empty listing, twice
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), "No se encontró ningún monitor disponible");
    EXPECT_EQ(capturer.listings(), 2);
  }
}

// --- the body's other failures ------------------------------------------------

TEST(CaptureFrame, SizeQueryFailureAnswers1280By720) {
  // The picture is set explicitly, because the fake cannot make one itself when its size queries
  // fail.
  FakeMonitorSetup m = monitorShowing(makeSolidPicture(200, 100));
  m.width = fail("w");
  m.height = fail("h");
  FakeScreenCapturer capturer({m});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame.value().monitorWidth, 1280u);
  EXPECT_EQ(frame.value().monitorHeight, 720u);
  // Only the monitor size falls back to 1280x720; the frame size comes from the captured picture.
  EXPECT_EQ(frame.value().width, 200u);
  EXPECT_EQ(frame.value().height, 100u);
}

TEST(CaptureFrame, FailureTexts) {
  struct Case {
    const char* name;
    Result<CapturedPicture> picture;
    std::string expected;  // exact, or a prefix when it ends in ": "
  };
  CapturedPicture shortBuffer = makeSolidPicture(10, 10);
  // 399 bytes where 10 * 10 * 4 = 400 are needed.
  shortBuffer.size -= 1;
  CapturedPicture overflow = makeSolidPicture(2, 2);
  // Only the stated size grows; the buffer keeps its 16 bytes, so the size has to be refused
  // before any pixel is read.
  overflow.width = std::numeric_limits<std::uint32_t>::max();
  overflow.height = std::numeric_limits<std::uint32_t>::max();
  CapturedPicture product64 = makeSolidPicture(2, 2);  // w*h fits 64 bits but w*h*4 does not
  // 2^31 * 2^31 * 4 is 2^64, which wraps to exactly 0 in 64 bits. A plain comparison with the
  // buffer size would then accept the picture.
  product64.width = 0x80000000u;
  product64.height = 0x80000000u;
  // JPEG stores width and height in 16 bits, so 70000 cannot be written. The buffer itself has the
  // right size, and the failure therefore comes from the encoder.
  CapturedPicture tooWide = makeSolidPicture(70000, 1);
  // Zero pixels need zero bytes, so the buffer check passes and the encoder is what refuses it.
  CapturedPicture empty = makePicture(0, 0, {});
  const Case cases[] = {
      {"capture fails", fail("XShm roto"), "Error capturando pantalla: XShm roto"},
      {"short buffer", shortBuffer, "Buffer de captura inválido"},
      {"overflowing size", overflow, "Buffer de captura inválido"},
      {"overflowing byte count", product64, "Buffer de captura inválido"},
      {"too wide for the encoder", tooWide, "Error codificando JPEG: "},
      {"empty picture", empty, "Error codificando JPEG: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMonitorSetup m;
    m.primary = true;
    m.picture = c.picture;
    FakeScreenCapturer capturer({m});
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 0, 88);
    ASSERT_FALSE(frame.ok());
    // The encoder's wording is not pinned, only that some text follows the prefix. The capture
    // case ends in its own reason and is compared exactly.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(frame.error().starts_with(c.expected)) << frame.error();
      EXPECT_GT(frame.error().size(), c.expected.size()) << "the encoder's own text is missing";
    } else {
      EXPECT_EQ(frame.error(), c.expected);
    }
  }
}

TEST(CaptureFrame, LongerBufferThanNeededIsAccepted) {
  CapturedPicture picture = quadrantPicture(40, 30);
  auto longer = std::make_shared<std::vector<std::uint8_t>>(picture.data, picture.data + picture.size);
  // 4,800 bytes of pixels followed by 1,000 bytes of 0xAB, which must leave no trace in the frame.
  longer->resize(longer->size() + 1000, 0xAB);
  CapturedPicture padded = picture;
  padded.data = longer->data();
  padded.size = longer->size();
  // Replaced together with data, so that the picture keeps alive the buffer it points into.
  padded.owner = longer;
  EXPECT_EQ(encodeOnce(padded, 88), encodeOnce(picture, 88));
}

}  // namespace
}  // namespace velanto::capture
