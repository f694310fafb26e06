/*
 * Encodes 4-byte pixels into an in-memory JPEG with libjpeg and then puts the header segments in a
 * fixed order. encodeJpegFrame owns the buffer and connects the error and destination callbacks,
 * runEncoder drives the library, and reorderJpegHeader permutes the finished bytes. The library
 * reports a fatal error through onError, which jumps back into runEncoder; from there it becomes
 * an ordinary failed Result with the library's message.
 */
#include "capture/jpeg_frame.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace velanto::capture {
namespace {

struct ErrorManager {
  // Must stay the first member: the library passes a pointer to this part, and onError casts it
  // back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The library expects error_exit not to return. The text is formatted before the jump, while the
// state it describes is still intact.
void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void ignoreMessage(j_common_ptr, int) {}

// Writes into one buffer reserved up front and grown only when a frame does
// not fit.
struct Destination {
  // First for the same reason as in ErrorManager: the callbacks cast cinfo->dest back to
  // Destination.
  jpeg_destination_mgr pub;
  JpegBytes* bytes;
};

void initDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->bytes->data.get();
  dest->pub.free_in_buffer = dest->bytes->capacity;
}

boolean growDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  JpegBytes& b = *dest->bytes;
  // libjpeg does not promise up-to-date counters in this callback, so the capacity is used and not
  // free_in_buffer. A full buffer of 4096 becomes 8192, with writing resumed at offset 4096.
  const std::size_t used = b.capacity;  // the whole buffer is full when this is called
  const std::size_t capacity = b.capacity * 2;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
  // Leaves by longjmp; `grown` is null at this point, so no allocation is lost, and the old buffer
  // still belongs to `bytes`.
  if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  std::memcpy(grown.get(), b.data.get(), used);
  b.data = std::move(grown);
  b.capacity = capacity;
  dest->pub.next_output_byte = b.data.get() + used;
  dest->pub.free_in_buffer = capacity - used;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->bytes->size = dest->bytes->capacity - dest->pub.free_in_buffer;
}

// Kept free of objects with destructors: the library leaves it by longjmp.
bool runEncoder(jpeg_compress_struct* cinfo, ErrorManager* err, Destination* dest, const std::uint8_t* pixels,
                std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space, int quality, RowGate gate) {
  // Zero on the first pass; an error in any library call below lands here a second time with 1.
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  // Set after jpeg_create_compress, which clears the struct except for a few fields such as err.
  cinfo->dest = &dest->pub;
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 4;
  cinfo->in_color_space = space;
  jpeg_set_defaults(cinfo);
  jpeg_set_colorspace(cinfo, JCS_YCbCr);  // component ids 1, 2, 3; Y on tables 0, Cb and Cr on tables 1
  for (int c = 0; c < 3; ++c) {
    // Must follow jpeg_set_colorspace, which sets the luma factors to 2 x 2; equal factors keep
    // the colour at full resolution.
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->optimize_coding = FALSE;
  cinfo->arith_code = FALSE;
  cinfo->restart_interval = 0;
  cinfo->restart_in_rows = 0;
  cinfo->write_JFIF_header = TRUE;
  cinfo->JFIF_major_version = 1;
  cinfo->JFIF_minor_version = 2;
  cinfo->density_unit = 0;
  cinfo->X_density = 1;
  cinfo->Y_density = 1;
  cinfo->write_Adobe_marker = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW rows[16];
    JDIMENSION n = 0;
    while (n < 16 && cinfo->next_scanline + n < cinfo->image_height) {
      rows[n] = const_cast<JSAMPROW>(pixels + (cinfo->next_scanline + n) * stride);
      ++n;
    }
    // Asks for the rows through the end of this batch only, so encoding overlaps with their
    // making. With 1080 rows the waits are for 16, 32 and so on, the last one for 1080.
    if (gate.waitFor != nullptr) gate.waitFor(gate.context, cinfo->next_scanline + n);
    jpeg_write_scanlines(cinfo, rows, n);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

constexpr std::uint8_t kSOF0 = 0xC0, kDHT = 0xC4, kSOI = 0xD8, kSOS = 0xDA, kDQT = 0xDB, kAPP0 = 0xE0;

}  // namespace

// Permutes in place: the segments keep their total length, so the scan data from SOS on does not
// move.
Result<void> reorderJpegHeader(std::uint8_t* bytes, std::size_t size) {
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != kSOI) return fail("no es un flujo JPEG");
  struct Segment {
    std::uint8_t marker;
    std::size_t offset, length;  // length includes the marker
  };
  std::vector<Segment> segments;
  std::size_t pos = 2;
  std::size_t sos = 0;
  while (true) {
    if (pos + 4 > size || bytes[pos] != 0xFF) return fail("cabecera JPEG incompleta");
    const std::uint8_t marker = bytes[pos + 1];
    if (marker == kSOS) {
      sos = pos;
      break;
    }
    // The big-endian length field counts itself but not the marker: a field of 00 43 gives 2 + 67
    // = 69 bytes.
    const std::size_t length = 2 + ((std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3]);
    if (pos + length > size) return fail("cabecera JPEG incompleta");
    segments.push_back({marker, pos, length});
    pos += length;
  }
  std::vector<std::uint8_t> header;
  header.reserve(sos - 2);
  // Segments with the same marker keep their relative order, so table 0 stays before table 1.
  for (std::uint8_t wanted : {kAPP0, kSOF0, kDQT, kDHT}) {
    for (const Segment& s : segments) {
      if (s.marker == wanted) header.insert(header.end(), bytes + s.offset, bytes + s.offset + s.length);
    }
  }
  // A segment of another kind was not copied and leaves the header short; this fails before a byte
  // is overwritten.
  if (header.size() != sos - 2) return fail("segmento JPEG inesperado en la cabecera");
  std::memcpy(bytes + 2, header.data(), header.size());
  return {};
}

Result<JpegBytes> encodeJpegFrame(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                  platform::PixelOrder order, int quality, RowGate gate) {
  JpegBytes bytes;
  // Starts at a quarter byte per pixel, 518400 bytes for 1920 x 1080; growDestination doubles it
  // when that is too little.
  bytes.capacity = std::max<std::size_t>(static_cast<std::size_t>(width) * height / 4, 4096);
  bytes.data.reset(new (std::nothrow) std::uint8_t[bytes.capacity]);
  if (!bytes.data) return fail("memoria insuficiente");

  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = ignoreMessage;
  err.pub.output_message = [](j_common_ptr) {};
  Destination dest{};
  dest.pub.init_destination = initDestination;
  dest.pub.empty_output_buffer = growDestination;
  dest.pub.term_destination = termDestination;
  // The callbacks write through this pointer, so `bytes` must stay in place until runEncoder
  // returns.
  dest.bytes = &bytes;

  const J_COLOR_SPACE space = order == platform::PixelOrder::Bgra ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  if (!runEncoder(&cinfo, &err, &dest, pixels, width, height, space, quality, gate)) return fail(err.message);
  if (Result<void> r = reorderJpegHeader(bytes.data.get(), bytes.size); !r.ok()) return fail(r.error());
  return bytes;
}

}  // namespace velanto::capture
