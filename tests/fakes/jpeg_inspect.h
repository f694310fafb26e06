/*
 * Three readers that share no state and report bad input by an empty result instead of a test
 * failure, which leaves the verdict to the caller. A test typically chains them: the base64 text
 * becomes bytes, and the bytes go either to the segment walk or to the full decode.
 */
#pragma once

// Test-side reading of JPEG frames: base64 decoding, the marker segments in
// stream order, and a full decode back to RGB through libjpeg.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace velanto::testing {

inline std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is refused here; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding may fill just the last two places of the final group: "Zg==" is accepted and
        // gives one byte.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits: "Zm9v" is 25, 38, 61, 47, giving 0x666F6F, the bytes of
    // "foo".
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

struct JpegSegment {
  std::uint8_t marker = 0;            // the byte after 0xFF
  std::vector<std::uint8_t> payload;  // without marker and length
};

// SOI, the header segments, SOS (payload = its header), then a pseudo
// segment 0x00 holding the entropy-coded data, then EOI. Empty on a
// malformed stream.
inline std::vector<JpegSegment> jpegSegments(const std::vector<std::uint8_t>& b) {
  std::vector<JpegSegment> out;
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  out.push_back({0xD8, {}});
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return {};
    const std::uint8_t marker = b[pos + 1];
    // The length counts its own two bytes but not the marker. A length of 16 means 14 payload
    // bytes, with the next segment 18 bytes after this marker.
    const std::size_t len = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (len < 2 || pos + 2 + len > b.size()) return {};
    out.push_back({marker, std::vector<std::uint8_t>(b.begin() + pos + 4, b.begin() + pos + 2 + len)});
    pos += 2 + len;
    if (marker == 0xDA) {
      // The scan is not parsed: what lies between the SOS header and the closing FF D9 becomes the
      // data segment.
      if (b.size() < pos + 2 || b[b.size() - 2] != 0xFF || b.back() != 0xD9) return {};
      out.push_back({0x00, std::vector<std::uint8_t>(b.begin() + pos, b.end() - 2)});
      out.push_back({0xD9, {}});
      return out;
    }
  }
  return {};
}

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
  // No bounds check: x and y must lie inside the picture.
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

inline std::optional<DecodedPicture> decodeJpeg(const std::vector<std::uint8_t>& bytes) {
  struct Err {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  };
  jpeg_decompress_struct cinfo{};
  Err err{};
  cinfo.err = jpeg_std_error(&err.pub);
  // libjpeg's default handler ends the process. The cast back to Err works because pub is its
  // first member.
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  err.pub.output_message = [](j_common_ptr) {};
  DecodedPicture* result = new DecodedPicture;
  // `result` is set before setjmp and not reassigned after it, so the pointer is still valid here
  // after a longjmp.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    delete result;
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Must follow jpeg_read_header, which sets a default, and precede jpeg_start_decompress, which
  // acts on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  result->width = static_cast<int>(cinfo.output_width);
  result->height = static_cast<int>(cinfo.output_height);
  result->rgb.resize(static_cast<std::size_t>(result->width) * result->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = result->rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * result->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  DecodedPicture copy = std::move(*result);
  delete result;
  return copy;
}

}  // namespace velanto::testing
