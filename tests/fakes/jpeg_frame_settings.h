#pragma once

// The settings every frame carries, read back from the bytes: the segment
// order, JFIF header, frame header, the IJG-scaled Annex K quantisation tables,
// the Annex K Huffman tables and the one scan. Shared by the unit tests and the
// Windows tests, which check the frames of both encoders against the same
// expectations.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/jpeg_inspect.h"

namespace velanto::testing {

inline constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row) order.
inline constexpr std::array<int, 64> kAnnexKLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
inline constexpr std::array<int, 64> kAnnexKChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Table K.3 to K.6: code counts per length 1..16, then the symbol values.
inline const std::vector<std::uint8_t> kDcLuminance = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                                0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline const std::vector<std::uint8_t> kDcChrominance = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                                  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline const std::vector<std::uint8_t> kAcLuminance = {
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
inline const std::vector<std::uint8_t> kAcChrominance = {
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
inline std::vector<std::uint8_t> ijgTable(const std::array<int, 64>& natural, int quality, int id) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id)};
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(std::clamp((natural[kZigzag[i]] * scale + 50) / 100, 1, 255)));
  return out;
}

inline std::vector<std::uint8_t> dht(std::uint8_t classAndId, const std::vector<std::uint8_t>& table) {
  std::vector<std::uint8_t> out(1 + table.size());
  out[0] = classAndId;
  std::copy(table.begin(), table.end(), out.begin() + 1);
  return out;
}

inline std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  return out;
}

// Whether `jpeg` is a frame of width x height encoded at `quality` with the
// frame settings; the failure names the first segment that differs.
inline ::testing::AssertionResult followsFrameSettings(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                                       int quality) {
  const std::vector<JpegSegment> segments = jpegSegments(jpeg);
  std::vector<std::uint8_t> markers;
  for (const auto& s : segments) markers.push_back(s.marker);
  // SOI APP0 SOF0 DQT DQT DHT DHT DHT DHT SOS <data> EOI: nothing else, no DRI.
  const std::vector<std::uint8_t> order = {0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0x00, 0xD9};
  if (markers != order) return ::testing::AssertionFailure() << "segment markers " << hexBytes(markers);

  const auto w = static_cast<std::uint8_t>(width >> 8), wl = static_cast<std::uint8_t>(width & 0xFF);
  const auto h = static_cast<std::uint8_t>(height >> 8), hl = static_cast<std::uint8_t>(height & 0xFF);
  struct Expected {
    const char* name;
    std::size_t index;
    std::vector<std::uint8_t> payload;
  };
  const Expected expected[] = {
      // JFIF 1.02, density unit 0, 1 x 1, no thumbnail.
      {"APP0", 1, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}},
      // 8-bit, height, width, three components 1, 2, 3 sampled 1x1 on tables 0, 1, 1.
      {"SOF0", 2, {8, h, hl, w, wl, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}},
      {"DQT 0", 3, ijgTable(kAnnexKLuminance, quality, 0)},
      {"DQT 1", 4, ijgTable(kAnnexKChrominance, quality, 1)},
      {"DHT DC 0", 5, dht(0x00, kDcLuminance)},
      {"DHT AC 0", 6, dht(0x10, kAcLuminance)},
      {"DHT DC 1", 7, dht(0x01, kDcChrominance)},
      {"DHT AC 1", 8, dht(0x11, kAcChrominance)},
      // All three components in the one scan: Y on DC/AC 0, Cb and Cr on 1; full spectral range.
      {"SOS", 9, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}},
  };
  for (const Expected& e : expected) {
    if (segments[e.index].payload != e.payload) {
      return ::testing::AssertionFailure() << e.name << " is " << hexBytes(segments[e.index].payload)
                                           << "\nexpected   " << hexBytes(e.payload);
    }
  }
  // Entropy-coded data: every 0xFF is stuffed, so no restart (or other) marker appears.
  const auto& data = segments[10].payload;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] != 0x00) {
      return ::testing::AssertionFailure() << "marker ff " << hexBytes({data[i + 1]}) << "inside the scan at " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velanto::testing
