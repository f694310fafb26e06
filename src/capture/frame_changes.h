#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/capture_frame.h"
#include "common/result.h"
#include "platform/screen_capture.h"

namespace velanto::capture {

// A rectangle of the picture, in its pixels.
struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region&) const = default;
};

enum class ChangeKind { Unchanged, Regions, Whole };

// A rectangle of the picture held that is in the new picture again, moved:
// a scrolled page or terminal. Whoever holds the old picture copies it
// within that picture instead of being sent it again. Every side and place
// is even, so the chroma of a 4:2:0 picture moves with it sample for sample.
struct Move {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // where it was
  std::uint32_t toX = 0, toY = 0;                      // where it is now
  bool operator==(const Move&) const = default;
};

struct PictureChanges {
  ChangeKind kind = ChangeKind::Whole;
  // For Regions: the moves first, in order, then the regions (disjoint,
  // clipped to the picture, at even places) hold what the moves left.
  std::vector<Move> moves;
  std::vector<Region> regions;
};

// Compares each picture with the previous one it was given, in square tiles,
// and keeps a copy of the newest. Used where the platform cannot say what
// changed (GDI, a PipeWire stream without damage), and to narrow a coarse
// damage report down to what really differs.
class TileComparer {
 public:
  static constexpr std::uint32_t kTile = 32;

  // `picture` must hold width x height x 4 bytes (the caller checked). Whole
  // when nothing is held yet or the size or pixel order changed. With
  // `lookForMoves`, changed tiles that are the held picture's tiles scrolled
  // (one vertical shift, even) come back as moves, and the regions hold
  // the rest.
  // With `rowsToRead` (one flag a row), rows not flagged are taken as they
  // were held, unread.
  PictureChanges compare(const platform::CapturedPicture& picture, bool lookForMoves = false,
                         const std::vector<std::uint8_t>* rowsToRead = nullptr);
  void forget();
  bool holds() const { return !held_.empty(); }

 private:
  std::vector<Move> findMoves(const platform::CapturedPicture& picture, std::vector<std::uint8_t>& changed,
                              std::uint32_t cols, std::uint32_t rows, std::uint32_t firstRow,
                              std::uint32_t endRow) const;

  std::vector<std::uint8_t> held_;
  std::uint32_t width_ = 0, height_ = 0;
  platform::PixelOrder order_ = platform::PixelOrder::Rgba;
};

// How the stream's pieces are encoded. JPEG in base64 travels in the
// bridge's JSON; I420 is for the stream's own binary channel, where the page
// hands the planes to its video track as they are, with no image to decode
// and no colour conversion left for the web engine.
enum class PieceFormat { Jpeg, I420 };

// One changed region, encoded.
struct FramePiece {
  Region region;
  std::string dataBase64;  // Jpeg: a JPEG of region.width x region.height
};

// What the streaming loop gets: the whole frame (`frame.dataBase64` set; in
// I420, one piece covering the picture), or the pieces that changed since the
// frame it holds, or nothing new. `frame`'s width and height are the whole
// picture's size in every case.
struct FrameUpdate {
  CapturedFrame frame;
  std::uint64_t id = 0;  // the frame the caller holds once it has drawn this
  ChangeKind kind = ChangeKind::Whole;
  std::vector<Move> moves;  // I420 regions only: applied to the held picture before the pieces
  std::vector<FramePiece> pieces;
  // I420: the whole binary message (see streamMessageHeader), the pieces'
  // planes written into it; the pieces then give only their regions. Empty
  // for "unchanged", whose message is the header alone.
  std::string message;
};

// The stream's side of the capture: remembers the last picture it answered,
// so that the next call can answer only what changed. One per program; the
// picture it holds is forgotten when a session ends or begins.
class FrameChanges {
 public:
  // When the changed area exceeds this share of the picture, the whole frame
  // is cheaper to send than its pieces.
  static constexpr double kWholeShare = 0.5;
  // Where the screen's damage is known and its parts can be read alone, the
  // picture is read whole at least this often all the same, so that a
  // change the damage never reported is still found.
  static constexpr std::chrono::milliseconds kWholeLookEvery{2000};
  // And once the screen has been still this long after parts were read
  // alone: a change no damage named is then found even if nothing else
  // changes after it.
  static constexpr std::chrono::milliseconds kSettleLookAfter{500};

  explicit FrameChanges(std::chrono::milliseconds wholeLookEvery = kWholeLookEvery,
                        std::chrono::milliseconds settleLookAfter = kSettleLookAfter)
      : wholeLookEvery_(wholeLookEvery), settleLookAfter_(settleLookAfter) {}

  // `since`: the id of the frame the caller holds (0: none); anything but the
  // last id answered gets a whole frame. maxWidth and quality as for
  // captureScreenFrame; a scaled picture that changed is sent whole.
  Result<FrameUpdate> next(platform::ScreenCapturer& capturer, std::uint32_t maxWidth, std::uint8_t quality,
                           std::uint64_t since, PieceFormat format = PieceFormat::Jpeg);
  void forget();

 private:
  std::mutex mutex_;
  TileComparer comparer_;
  std::uint64_t id_ = 0;
  std::uint32_t sentWidth_ = 0, sentHeight_ = 0;
  // Where the pointer was drawn into the picture held, and which image.
  std::optional<platform::PointerImage> drawnPointer_;
  std::vector<std::uint8_t> composed_;  // the picture with the pointer drawn in

  // Brings composed_ up to date from the damaged parts of the screen alone,
  // flagging in rowsTouched_ the rows that can differ from the picture
  // compared last; false (and nothing changed) where a whole read is needed
  // or cheaper.
  bool patchComposed(const platform::Monitor& monitor, const platform::Damage& damage,
                     std::optional<platform::PointerImage>& pointer);
  std::vector<std::uint8_t> rowsTouched_;
  // Draws the pointer into composed_, keeping what it covers so that it can
  // be taken off again.
  void putPointer(platform::PointerImage pointer);

  const std::chrono::milliseconds wholeLookEvery_;
  const std::chrono::milliseconds settleLookAfter_;
  std::chrono::steady_clock::time_point lastWholeLook_{};
  // Whether parts have been read alone since the last whole look, and when last.
  bool patchedSinceWholeLook_ = false;
  std::chrono::steady_clock::time_point lastPatch_{};
  // composed_ is the picture compared last (so a part of it can be read
  // again alone), of this size and order; underPointer_ is what the drawn
  // pointer covers in it.
  bool composedCurrent_ = false;
  bool damageNamesParts_ = false;  // the monitor's damage has named parts that changed
  std::uint32_t composedWidth_ = 0, composedHeight_ = 0;
  std::pair<std::int32_t, std::int32_t> composedPlace_{0, 0};  // the monitor's left and top
  platform::PixelOrder composedOrder_ = platform::PixelOrder::Rgba;
  std::vector<std::uint8_t> underPointer_;
};

// The binary form of an I420 update, little-endian 32-bit words:
//   "VLF1", kind (0 unchanged, 1 regions, 2 whole, 3 regions after moves),
//   frame id (low word, high word), width, height, monitor width, monitor
//   height, piece count, then x, y, width, height per piece; for kind 3 a
//   move count and x, y, width, height, to x, to y per move; then the
//   pieces' planes in order.
// Pieces start at even coordinates (tiles are 32 pixels), so their chroma
// lands on whole samples of the picture's chroma planes.
inline constexpr std::uint32_t kStreamMessageMagic = 0x31464C56;  // "VLF1"
// The message's header for an update, the pieces' places included; their
// planes follow it in order.
std::string streamMessageHeader(const FrameUpdate& update);
// Whether a message says "unchanged" (its kind word is 0).
bool isUnchangedStreamMessage(std::string_view message);

// Draws the pointer into 4-byte pixels of `order`, blending by its alpha;
// the parts outside the picture are left out.
void drawPointer(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, platform::PixelOrder order,
                 const platform::PointerImage& pointer);

}  // namespace velanto::capture
