#include "capture/capture_frame.h"
#include "platform/monitor_choice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>

#include "capture/base64.h"
#include "capture/frame_size.h"
#include "capture/jpeg_frame.h"
#include "fakes/fake_screen_capturer.h"
#include "fakes/jpeg_inspect.h"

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
  static constexpr std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 230, 20}};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto* c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = order == PixelOrder::Rgba ? c[0] : c[2];
      p[1] = c[1];
      p[2] = order == PixelOrder::Rgba ? c[2] : c[0];
      p[3] = alpha;
    }
  }
  return makePicture(w, h, std::move(bytes), order);
}

FakeMonitorSetup monitorShowing(CapturedPicture picture, bool primary = true) {
  FakeMonitorSetup m;
  m.primary = primary;
  m.width = picture.width;
  m.height = picture.height;
  m.picture = std::move(picture);
  return m;
}

std::vector<std::uint8_t> jpegOf(const CapturedFrame& frame) {
  auto bytes = testing::decodeBase64(frame.dataBase64);
  EXPECT_TRUE(bytes.has_value()) << "data_base64 is not valid padded base64";
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> encodeOnce(const CapturedPicture& picture, std::uint8_t quality, std::uint32_t maxWidth = 0) {
  FakeScreenCapturer capturer({monitorShowing(picture)});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, maxWidth, quality);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error());
  return frame.ok() ? jpegOf(frame.value()) : std::vector<std::uint8_t>{};
}

// --- sizes ---------------------------------------------------------------

TEST(CaptureSize, WorkedSizesAndTheShrinkRule) {
  struct Case {
    std::uint32_t maxWidth, w, h, outW, outH;
  };
  const Case cases[] = {
      {2560, 3840, 2160, 2560, 1440}, {1600, 1920, 1080, 1600, 900}, {1024, 1366, 768, 1024, 575},
      {2560, 1920, 1080, 1920, 1080}, {2560, 2560, 1440, 2560, 1440}, {0, 5120, 2880, 5120, 2880},
      {2560, 2561, 1440, 2560, 1439},  // one pixel wider is scaled
      {1000, 4000, 3, 1000, 1},        // 0.75 rounds down to 0, raised to 1
      {100, 100, 1, 100, 1},           // exactly as wide: untouched
      // M * H overflows 32 bits: the product must be exact in 64 bits.
      {3840, 4294967295u, 4000000000u, 3840, 3576},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shrunkSize(c.w, c.h, c.maxWidth), std::make_pair(c.outW, c.outH))
        << c.maxWidth << ", " << c.w << "x" << c.h;
  }
}

TEST(CaptureFrame, ShrinksA4kPrimaryMonitorAndAnswersEveryMember) {
  FakeScreenCapturer capturer({monitorShowing(quadrantPicture(3840, 2160))});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame.value().width, 2560u);
  EXPECT_EQ(frame.value().height, 1440u);
  EXPECT_EQ(frame.value().monitorWidth, 3840u);
  EXPECT_EQ(frame.value().monitorHeight, 2160u);
  EXPECT_EQ(frame.value().contentType, "image/jpeg");
  const std::vector<std::uint8_t> jpeg = jpegOf(frame.value());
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

TEST(CaptureFrame, EncodedSizeFollowsTheLimit) {
  struct Case {
    std::uint32_t w, h, maxWidth, outW, outH;
  };
  const Case cases[] = {
      {640, 360, 640, 640, 360},  // as wide as the limit: not scaled
      {641, 360, 640, 640, 359},  // one pixel wider: scaled to the limit
      {900, 300, 0, 900, 300},    // 0: never scaled
      {1200, 2, 300, 300, 1},     // computes to 0 high: 1
      {300, 200, 3840, 300, 200}, // never enlarged
  };
  for (const Case& c : cases) {
    FakeScreenCapturer capturer({monitorShowing(makeSolidPicture(c.w, c.h))});
    Result<CapturedFrame> frame = captureScreenFrame(capturer, c.maxWidth, 88);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame.value().width, c.outW);
    EXPECT_EQ(frame.value().height, c.outH);
    auto decoded = testing::decodeJpeg(jpegOf(frame.value()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, static_cast<int>(c.outW));
    EXPECT_EQ(decoded->height, static_cast<int>(c.outH));
  }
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
  EXPECT_NE(encodeOnce(picture, 35), encodeOnce(picture, 36));
  EXPECT_NE(encodeOnce(picture, 94), encodeOnce(picture, 95));
}

// --- base64 ----------------------------------------------------------------

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encodeBase64(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoded);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 250; n <= 256; ++n) {
    const std::string text = encodeBase64(all.data(), n);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(testing::decodeBase64(text), std::vector<std::uint8_t>(all.begin(), all.begin() + n));
  }
}

TEST(Base64, FrameTextLengthAndPaddingFollowTheJpegLength) {
  // Pictures of different sizes give JPEG lengths of every residue mod 3.
  std::array<bool, 3> seen{};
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
    const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, (3 - n % 3) % 3) << "n = " << n;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// --- JPEG stream -------------------------------------------------------------

constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row) order.
constexpr std::array<int, 64> kAnnexKLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kAnnexKChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Table K.3 to K.6: code counts per length 1..16, then the symbol values.
const std::vector<std::uint8_t> kDcLuminance = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                                0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<std::uint8_t> kDcChrominance = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                                  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<std::uint8_t> kAcLuminance = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d, 0x01, 0x02,
    0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
    0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85,
    0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4,
    0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const std::vector<std::uint8_t> kAcChrominance = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77, 0x00, 0x01,
    0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81,
    0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The IJG quality scaling of one Annex K table, as stored in a DQT segment
// (zigzag order, preceded by the precision/table byte).
std::vector<std::uint8_t> ijgTable(const std::array<int, 64>& natural, int quality, int id) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id)};
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(std::clamp((natural[kZigzag[i]] * scale + 50) / 100, 1, 255)));
  return out;
}

std::vector<std::uint8_t> dht(std::uint8_t classAndId, const std::vector<std::uint8_t>& table) {
  std::vector<std::uint8_t> out(1 + table.size());
  out[0] = classAndId;
  std::copy(table.begin(), table.end(), out.begin() + 1);
  return out;
}

TEST(CaptureJpeg, SegmentsTablesAndComponentsAreTheFrameSettings) {
  for (int quality : {35, 49, 50, 51, 75, 82, 88, 95}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const std::vector<std::uint8_t> jpeg = encodeOnce(quadrantPicture(70, 45), static_cast<std::uint8_t>(quality));
    const std::vector<testing::JpegSegment> segments = testing::jpegSegments(jpeg);
    std::vector<std::uint8_t> markers;
    for (const auto& s : segments) markers.push_back(s.marker);
    // SOI APP0 SOF0 DQT DQT DHT DHT DHT DHT SOS <data> EOI: nothing else, no DRI.
    ASSERT_EQ(markers, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0x00,
                                                  0xD9}));

    // JFIF 1.02, density unit 0, 1 x 1, no thumbnail.
    EXPECT_EQ(segments[1].payload,
              (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    // 8-bit, 45 x 70, three components 1, 2, 3 sampled 1x1 on tables 0, 1, 1.
    EXPECT_EQ(segments[2].payload,
              (std::vector<std::uint8_t>{8, 0, 45, 0, 70, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
    EXPECT_EQ(segments[3].payload, ijgTable(kAnnexKLuminance, quality, 0));
    EXPECT_EQ(segments[4].payload, ijgTable(kAnnexKChrominance, quality, 1));
    EXPECT_EQ(segments[5].payload, dht(0x00, kDcLuminance));
    EXPECT_EQ(segments[6].payload, dht(0x10, kAcLuminance));
    EXPECT_EQ(segments[7].payload, dht(0x01, kDcChrominance));
    EXPECT_EQ(segments[8].payload, dht(0x11, kAcChrominance));
    // All three components in the one scan: Y on DC/AC 0, Cb and Cr on 1; full spectral range.
    EXPECT_EQ(segments[9].payload, (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    // Entropy-coded data: every 0xFF is stuffed, so no restart (or other) marker appears.
    const auto& data = segments[10].payload;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
      if (data[i] == 0xFF) {
        ASSERT_EQ(data[i + 1], 0x00) << "marker inside the scan at " << i;
      }
    }
  }
}

TEST(CaptureJpeg, AlphaAndPixelOrderDoNotChangeTheBytes) {
  const std::vector<std::uint8_t> opaque = encodeOnce(quadrantPicture(64, 48, 255), 88);
  EXPECT_EQ(encodeOnce(quadrantPicture(64, 48, 0), 88), opaque);
  EXPECT_EQ(encodeOnce(quadrantPicture(64, 48, 77, PixelOrder::Bgra), 88), opaque);
  // The same holds after a shrink, where alpha passes through the filter too.
  const std::vector<std::uint8_t> shrunk = encodeOnce(quadrantPicture(128, 96, 255), 88, 64);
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
  EXPECT_GT(jpeg.size(), 300u * 200u);
  EXPECT_EQ(testing::jpegSegments(jpeg).size(), 12u);
  auto decoded = testing::decodeJpeg(jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 300);
  EXPECT_EQ(decoded->height, 200);
}

TEST(CaptureJpeg, DecodesBackToThePictureAtFullSizeAndShrunk) {
  const std::uint8_t expected[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 230, 20}};
  for (std::uint32_t maxWidth : {0u, 300u}) {
    const std::vector<std::uint8_t> jpeg = encodeOnce(quadrantPicture(640, 400), 88, maxWidth);
    auto decoded = testing::decodeJpeg(jpeg);
    ASSERT_TRUE(decoded.has_value());
    const int w = decoded->width, h = decoded->height;
    const int spots[4][2] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (int q = 0; q < 4; ++q) {
      const std::uint8_t* px = decoded->at(spots[q][0], spots[q][1]);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(px[c], expected[q][c], 6) << "maxWidth " << maxWidth << " quadrant " << q << " channel " << c;
      }
    }
  }
}

TEST(CaptureJpeg, HeaderReorderRejectsWhatIsNotAJpegHeader) {
  std::vector<std::uint8_t> notJpeg = {0x00, 0x01, 0x02, 0x03};
  EXPECT_FALSE(reorderJpegHeader(notJpeg.data(), notJpeg.size()).ok());
  std::vector<std::uint8_t> truncated = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J'};
  EXPECT_FALSE(reorderJpegHeader(truncated.data(), truncated.size()).ok());
}

// --- monitor selection -------------------------------------------------------

TEST(CaptureMonitor, FirstPrimaryElseTheLastOfAFreshListing) {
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
    EXPECT_EQ(frame.value().width, 100u + c.chosen);
    EXPECT_EQ(capturer.listings(), c.listings);
    EXPECT_EQ(capturer.captures(), 1);
    EXPECT_EQ(capturer.calls().back(), "capture(" + std::to_string(c.chosen) + ")");
  }
}

TEST(CaptureMonitor, PrimaryWalkStopsAtTheFirstYes) {
  std::vector<FakeMonitorSetup> setups(3);
  setups[1].primary = true;
  FakeScreenCapturer capturer(setups);
  ASSERT_TRUE(platform::selectMonitor(capturer).ok());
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
    capturer.scriptedListings.push_back(std::vector<FakeMonitorSetup>{FakeMonitorSetup{}});
    capturer.scriptedListings.push_back(fail("se fue"));
    Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
    ASSERT_FALSE(frame.ok());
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
  FakeMonitorSetup m = monitorShowing(makeSolidPicture(200, 100));
  m.width = fail("w");
  m.height = fail("h");
  FakeScreenCapturer capturer({m});
  Result<CapturedFrame> frame = captureScreenFrame(capturer, 2560, 88);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame.value().monitorWidth, 1280u);
  EXPECT_EQ(frame.value().monitorHeight, 720u);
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
  shortBuffer.size -= 1;
  CapturedPicture overflow = makeSolidPicture(2, 2);
  overflow.width = std::numeric_limits<std::uint32_t>::max();
  overflow.height = std::numeric_limits<std::uint32_t>::max();
  CapturedPicture product64 = makeSolidPicture(2, 2);  // w*h fits 64 bits but w*h*4 does not
  product64.width = 0x80000000u;
  product64.height = 0x80000000u;
  CapturedPicture tooWide = makeSolidPicture(70000, 1);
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
  longer->resize(longer->size() + 1000, 0xAB);
  CapturedPicture padded = picture;
  padded.data = longer->data();
  padded.size = longer->size();
  padded.owner = longer;
  EXPECT_EQ(encodeOnce(padded, 88), encodeOnce(picture, 88));
}

}  // namespace
}  // namespace velanto::capture
