#include "capture/frame_changes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "capture/base64.h"
#include "capture/frame_size.h"
#include "capture/i420.h"
#include "capture/jpeg_frame.h"
#include "capture/resample.h"
#include "platform/monitor_choice.h"

namespace velanto::capture {

namespace {

// Bytes of a row span, in four lanes so the multiplies overlap. Rows that
// hash alike are compared byte for byte before anything relies on them.
std::uint64_t spanHash(const std::uint8_t* p, std::size_t bytes) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * kMul;
    }
  }
  for (; i < bytes; ++i) lane[0] = (lane[0] ^ p[i]) * kMul;
  std::uint64_t h = bytes;
  for (int k = 0; k < 4; ++k) h = (h ^ (lane[k] >> 29) ^ lane[k]) * kMul;
  return h ^ (h >> 32);
}

// A row seen this often in the old picture (a blank line, a band of one
// colour) says nothing about where the rows around it went.
constexpr std::size_t kMaxAlikeRows = 8;
// Tile columns whose rows vote for the shift: enough to find a scroll that
// shows between windows standing over it, few enough to cost little on a
// change that is no scroll at all.
constexpr std::uint32_t kVotingColumns = 4;
// Every old row is indexed (a match must say where it came from); of the new
// rows every second one votes, which is plenty for a scroll of any size.
constexpr std::uint32_t kVotingRowStep = 2;
constexpr std::uint32_t kMinVotes = 6;
constexpr int kShiftsTried = 2;
// Past this many the rest of the moved tiles travel as regions.
constexpr std::size_t kMaxMoves = 64;

// Runs of marked tiles on a tile row become rectangles; a run directly below
// one of the same columns extends it downwards.
std::vector<Region> tileRectangles(const std::vector<std::uint8_t>& marked, std::uint32_t cols, std::uint32_t rows,
                                   std::uint32_t w, std::uint32_t h, std::uint32_t tile) {
  std::vector<Region> out;
  std::vector<std::size_t> open;  // indices into out that end at the previous tile row
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<std::size_t> nowOpen;
    const std::uint8_t* tileRow = marked.data() + static_cast<std::size_t>(r) * cols;
    for (std::uint32_t c = 0; c < cols;) {
      if (!tileRow[c]) {
        ++c;
        continue;
      }
      std::uint32_t end = c;
      while (end < cols && tileRow[end]) ++end;
      const std::uint32_t x = c * tile, y = r * tile;
      const std::uint32_t rw = std::min(end * tile, w) - x, rh = std::min(y + tile, h) - y;
      auto above = std::find_if(open.begin(), open.end(),
                                [&](std::size_t i) { return out[i].x == x && out[i].width == rw; });
      if (above != open.end()) {
        out[*above].height += rh;
        nowOpen.push_back(*above);
      } else {
        out.push_back({x, y, rw, rh});
        nowOpen.push_back(out.size() - 1);
      }
      c = end;
    }
    open = std::move(nowOpen);
  }
  return out;
}

}  // namespace

// One vertical shift for the whole picture: a scroll moves everything it
// moves by the same rows. The shift is voted for by the rows of a few tile
// columns (each row's part in the column, hashed, matched against the old
// rows'), then each changed tile is checked byte for byte against the old
// picture at that shift. Tiles that match become moves; a tile a window's
// edge or the pointer cuts through does not, and stays a region.
std::vector<Move> TileComparer::findMoves(const platform::CapturedPicture& picture, std::vector<std::uint8_t>& changed,
                                          std::uint32_t cols, std::uint32_t rows, std::uint32_t firstRow,
                                          std::uint32_t endRow) const {
  const std::uint32_t w = width_, h = height_;
  const std::uint32_t n = endRow - firstRow;
  if (n < 2 * kTile) return {};
  const std::size_t rowBytes = std::size_t{w} * 4;
  std::vector<std::uint32_t> columns;
  for (std::uint32_t c = 0; c < cols; ++c) {
    for (std::uint32_t r = firstRow / kTile; r < rows && r * kTile < endRow; ++r) {
      if (changed[std::size_t{r} * cols + c]) {
        columns.push_back(c);
        break;
      }
    }
  }
  if (columns.empty()) return {};
  std::vector<std::uint32_t> voting;
  const std::size_t step = std::max<std::size_t>(1, columns.size() / kVotingColumns);
  for (std::size_t i = step / 2; i < columns.size() && voting.size() < kVotingColumns; i += step) voting.push_back(columns[i]);

  std::vector<std::uint32_t> votes(2 * std::size_t{n}, 0);  // shift s (new row i is old row i - s) at s + n
  std::vector<std::pair<std::uint64_t, std::uint32_t>> index(n);
  for (const std::uint32_t c : voting) {
    const std::size_t x = std::size_t{c} * kTile * 4, span = std::size_t{std::min(kTile, w - c * kTile)} * 4;
    for (std::uint32_t i = 0; i < n; ++i) index[i] = {spanHash(held_.data() + (firstRow + i) * rowBytes + x, span), i};
    std::sort(index.begin(), index.end());
    for (std::uint32_t i = 0; i < n; i += kVotingRowStep) {
      const std::uint64_t fresh = spanHash(picture.data + (firstRow + i) * rowBytes + x, span);
      const auto [lo, hi] = std::equal_range(index.begin(), index.end(), std::pair{fresh, std::uint32_t{0}},
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
      if (lo == hi || static_cast<std::size_t>(hi - lo) > kMaxAlikeRows) continue;
      for (auto it = lo; it != hi; ++it) {
        if (it->second != i) ++votes[std::size_t{i} + n - it->second];
      }
    }
  }

  std::vector<std::size_t> tried;
  std::vector<std::uint8_t> moved;
  std::int64_t shift = 0;
  std::size_t movedTiles = 0;
  for (int attempt = 0; attempt < kShiftsTried; ++attempt) {
    // The most voted even shift not tried yet: an odd one would split the
    // chroma rows of a 4:2:0 picture.
    std::size_t pick = votes.size();
    std::uint32_t most = kMinVotes - 1;
    for (std::size_t k = 0; k < votes.size(); ++k) {
      const bool even = (static_cast<std::int64_t>(k) - n) % 2 == 0;
      if (even && votes[k] > most && std::find(tried.begin(), tried.end(), k) == tried.end()) {
        pick = k;
        most = votes[k];
      }
    }
    if (pick == votes.size()) break;
    tried.push_back(pick);
    const std::int64_t s = static_cast<std::int64_t>(pick) - n;
    std::vector<std::uint8_t> match(changed.size(), 0);
    std::size_t count = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::int64_t top = std::int64_t{r} * kTile, bottom = std::min<std::int64_t>(top + kTile, h);
      if (top - s < 0 || bottom - s > h || (bottom - top) % 2 != 0) continue;
      for (std::uint32_t c = 0; c < cols; ++c) {
        const std::size_t t = std::size_t{r} * cols + c;
        const std::uint32_t tw = std::min(kTile, w - c * kTile);
        if (!changed[t] || tw % 2 != 0) continue;
        const std::size_t x = std::size_t{c} * kTile * 4;
        bool same = true;
        for (std::int64_t y = top; y < bottom && same; ++y) {
          same = std::memcmp(picture.data + y * rowBytes + x, held_.data() + (y - s) * rowBytes + x, tw * 4) == 0;
        }
        if (same) {
          match[t] = 1;
          ++count;
        }
      }
    }
    if (count > movedTiles) {
      movedTiles = count;
      moved = std::move(match);
      shift = s;
    }
  }
  if (movedTiles == 0) return {};

  std::vector<Region> rects = tileRectangles(moved, cols, rows, w, h, kTile);
  if (rects.size() > kMaxMoves) {
    // The biggest moves; the tiles of the rest stay changed and are sent.
    std::sort(rects.begin(), rects.end(), [](const Region& a, const Region& b) {
      return std::uint64_t{a.width} * a.height > std::uint64_t{b.width} * b.height;
    });
    rects.resize(kMaxMoves);
  }
  std::vector<Move> moves;
  for (const Region& r : rects) {
    moves.push_back({r.x, static_cast<std::uint32_t>(r.y - shift), r.width, r.height, r.x, r.y});
    for (std::uint32_t y = r.y; y < r.y + r.height; y += kTile)
      for (std::uint32_t x = r.x; x < r.x + r.width; x += kTile) changed[std::size_t{y / kTile} * cols + x / kTile] = 0;
  }
  // Applied one after the other in place, none may read rows an earlier one
  // wrote: top first when the rows move up, bottom first when they move down.
  std::stable_sort(moves.begin(), moves.end(), [shift](const Move& a, const Move& b) {
    return shift < 0 ? a.toY < b.toY : a.toY > b.toY;
  });
  return moves;
}

// Rows are compared whole first: on a screen that barely moves most rows are
// equal, and one memcmp per row is far cheaper than one per tile. Only a row
// that differs is looked at tile by tile; the held picture takes the new
// rows only once the moves are known, since they are found against the old.
PictureChanges TileComparer::compare(const platform::CapturedPicture& picture, bool lookForMoves,
                                     const std::vector<std::uint8_t>* rowsToRead) {
  const std::uint32_t w = picture.width, h = picture.height;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  PictureChanges changes;
  if (held_.empty() || w != width_ || h != height_ || picture.order != order_ || w == 0 || h == 0) {
    held_.assign(picture.data, picture.data + rowBytes * h);
    width_ = w;
    height_ = h;
    order_ = picture.order;
    changes.kind = ChangeKind::Whole;
    if (held_.empty()) forget();
    return changes;
  }

  const std::uint32_t cols = (w + kTile - 1) / kTile, rows = (h + kTile - 1) / kTile;
  std::vector<std::uint8_t> changed(static_cast<std::size_t>(cols) * rows, 0);
  std::vector<std::uint32_t> changedRows;
  const bool someRows = rowsToRead != nullptr && rowsToRead->size() == h;
  for (std::uint32_t y = 0; y < h; ++y) {
    if (someRows && !(*rowsToRead)[y]) continue;
    const std::uint8_t* now = picture.data + rowBytes * y;
    const std::uint8_t* before = held_.data() + rowBytes * y;
    if (std::memcmp(now, before, rowBytes) == 0) continue;
    changedRows.push_back(y);
    std::uint8_t* tileRow = changed.data() + static_cast<std::size_t>(y / kTile) * cols;
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * kTile * 4;
      const std::size_t span = static_cast<std::size_t>(std::min(kTile, w - c * kTile)) * 4;
      if (!tileRow[c] && std::memcmp(now + at, before + at, span) != 0) tileRow[c] = 1;
    }
  }
  if (changedRows.empty()) {
    changes.kind = ChangeKind::Unchanged;
    return changes;
  }
  changes.kind = ChangeKind::Regions;
  if (lookForMoves) changes.moves = findMoves(picture, changed, cols, rows, changedRows.front(), changedRows.back() + 1);
  changes.regions = tileRectangles(changed, cols, rows, w, h, kTile);
  for (const std::uint32_t y : changedRows) std::memcpy(held_.data() + rowBytes * y, picture.data + rowBytes * y, rowBytes);
  return changes;
}

// The pixel order may stay as it is: an empty held picture makes compare() answer Whole before the
// order matters.
void TileComparer::forget() {
  held_.clear();
  held_.shrink_to_fit();
  width_ = height_ = 0;
}

void drawPointer(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, platform::PixelOrder order,
                 const platform::PointerImage& pointer) {
  const bool rgba = order == platform::PixelOrder::Rgba;
  for (std::uint32_t j = 0; j < pointer.height; ++j) {
    // Computed in 64 bits and signed, since a pointer partly beyond the left or top edge has
    // negative coordinates.
    const std::int64_t y = std::int64_t{pointer.y} + j;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t i = 0; i < pointer.width; ++i) {
      const std::int64_t x = std::int64_t{pointer.x} + i;
      if (x < 0 || x >= width) continue;
      const std::size_t at = static_cast<std::size_t>(j) * pointer.width + i;
      // An image with fewer pixels than its stated size ends the drawing here instead of reading
      // past the end.
      if (at >= pointer.argb.size()) return;
      const std::uint32_t argb = pointer.argb[at];
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      const std::uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
      std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
      std::uint8_t& pr = rgba ? p[0] : p[2];
      std::uint8_t& pb = rgba ? p[2] : p[0];
      // Premultiplied: the pointer's colour plus what shows through it.
      const auto over = [a](std::uint32_t src, std::uint8_t dst) {
        // Adding 127 rounds the division to nearest: with a = 128, src = 128 and dst = 200 the
        // background adds 100 and the result is 228. The limit of 255 catches colours brighter
        // than their alpha allows.
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + (dst * (255 - a) + 127) / 255));
      };
      pr = over(r, pr);
      p[1] = over(g, p[1]);
      pb = over(b, pb);
    }
  }
}

namespace {

// The images themselves are not compared: a new shape at the same place and size is noticed by its
// serial alone.
bool samePointer(const std::optional<platform::PointerImage>& a, const std::optional<platform::PointerImage>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->x == b->x && a->y == b->y && a->serial == b->serial && a->width == b->width && a->height == b->height;
}

// A rectangle as its edges, cut to a w x h picture.
struct Span {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::uint64_t area() const { return empty() ? 0 : std::uint64_t{x1 - x0} * (y1 - y0); }
};

Span cut(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint32_t w, std::uint32_t h) {
  const auto clamp = [](std::int64_t v, std::uint32_t hi) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, hi));
  };
  return {clamp(x, w), clamp(y, h), clamp(x + width, w), clamp(y + height, h)};
}

Span pointerSpan(const platform::PointerImage& p, std::uint32_t w, std::uint32_t h) {
  return cut(p.x, p.y, p.width, p.height, w, h);
}

// Copies the span's pixels between a w-wide picture and packed rows of the
// span's own width, either way.
void copySpan(std::uint8_t* picture, std::uint32_t w, const Span& s, std::uint8_t* packed, bool intoPicture) {
  if (s.empty()) return;
  const std::size_t rowBytes = std::size_t{s.x1 - s.x0} * 4;
  for (std::uint32_t y = s.y0; y < s.y1; ++y) {
    std::uint8_t* at = picture + (std::size_t{y} * w + s.x0) * 4;
    std::uint8_t* row = packed + rowBytes * (y - s.y0);
    if (intoPicture)
      std::memcpy(at, row, rowBytes);
    else
      std::memcpy(row, at, rowBytes);
  }
}

// More damaged rectangles than this are read as the one that bounds them:
// each read is a trip to the X server.
constexpr std::size_t kMaxDamageReads = 32;

// Copies the region into a buffer of its own first, because the encoder takes rows that follow
// each other directly and has no stride parameter.
Result<std::string> encodeRegion(const platform::CapturedPicture& picture, const Region& region, std::uint8_t quality) {
  const std::size_t rowBytes = static_cast<std::size_t>(region.width) * 4;
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[rowBytes * region.height]);
  for (std::uint32_t y = 0; y < region.height; ++y) {
    const std::uint8_t* from =
        picture.data + (static_cast<std::size_t>(region.y + y) * picture.width + region.x) * 4;
    std::memcpy(pixels.get() + rowBytes * y, from, rowBytes);
  }
  Result<JpegBytes> jpeg =
      encodeJpegFrame(pixels.get(), region.width, region.height, picture.order, clampJpegQuality(quality));
  if (!jpeg.ok()) return fail("Error codificando JPEG: " + jpeg.error());
  return encodeBase64(jpeg.value().data.get(), jpeg.value().size);
}

void putWord(std::string& out, std::uint32_t word) {
  const char bytes[4] = {static_cast<char>(word & 0xFF), static_cast<char>((word >> 8) & 0xFF),
                         static_cast<char>((word >> 16) & 0xFF), static_cast<char>(word >> 24)};
  out.append(bytes, 4);
}

// The message's header, the pieces' places and the moves; the planes follow.
void startStreamMessage(const FrameUpdate& update, std::string& out) {
  std::size_t planes = 0;
  for (const FramePiece& piece : update.pieces) planes += i420Size(piece.region.width, piece.region.height);
  const bool moved = update.kind == ChangeKind::Regions && !update.moves.empty();
  out.clear();
  out.reserve(36 + 16 * update.pieces.size() + (moved ? 4 + 24 * update.moves.size() : 0) + planes);
  putWord(out, kStreamMessageMagic);
  putWord(out, update.kind == ChangeKind::Unchanged ? 0 : update.kind == ChangeKind::Whole ? 2 : moved ? 3 : 1);
  putWord(out, static_cast<std::uint32_t>(update.id & 0xFFFFFFFFu));
  putWord(out, static_cast<std::uint32_t>(update.id >> 32));
  putWord(out, update.frame.width);
  putWord(out, update.frame.height);
  putWord(out, update.frame.monitorWidth);
  putWord(out, update.frame.monitorHeight);
  putWord(out, static_cast<std::uint32_t>(update.pieces.size()));
  for (const FramePiece& piece : update.pieces) {
    putWord(out, piece.region.x);
    putWord(out, piece.region.y);
    putWord(out, piece.region.width);
    putWord(out, piece.region.height);
  }
  if (!moved) return;
  putWord(out, static_cast<std::uint32_t>(update.moves.size()));
  for (const Move& move : update.moves) {
    for (const std::uint32_t word : {move.x, move.y, move.width, move.height, move.toX, move.toY}) putWord(out, word);
  }
}

}  // namespace

std::string streamMessageHeader(const FrameUpdate& update) {
  std::string out;
  startStreamMessage(update, out);
  return out;
}

bool isUnchangedStreamMessage(std::string_view message) {
  return message.size() >= 8 && message.substr(4, 4) == std::string_view("\0\0\0\0", 4);
}

bool FrameChanges::patchComposed(const platform::Monitor& monitor, const platform::Damage& damage,
                                 std::optional<platform::PointerImage>& pointer) {
  if (!monitor.capturesAreas()) return false;
  const std::uint32_t w = composedWidth_, h = composedHeight_;
  std::vector<Span> areas;
  Span bounds{w, h, 0, 0};
  for (const platform::PictureRect& r : damage.rects) {
    const Span s = cut(r.x, r.y, r.width, r.height, w, h);
    if (s.empty()) continue;
    areas.push_back(s);
    bounds = {std::min(bounds.x0, s.x0), std::min(bounds.y0, s.y0), std::max(bounds.x1, s.x1),
              std::max(bounds.y1, s.y1)};
  }
  if (areas.size() > kMaxDamageReads) areas = {bounds};
  std::uint64_t total = 0;
  for (const Span& s : areas) total += s.area();
  // Past a quarter of the screen, one read of the whole is the cheaper.
  if (total * 4 > std::uint64_t{w} * h) return false;

  // Every part is read before any is used, so that a failed read leaves the
  // picture as it was for the whole read that follows.
  std::vector<platform::CapturedPicture> reads;
  for (const Span& s : areas) {
    Result<platform::CapturedPicture> got = monitor.captureArea(
        {static_cast<std::int32_t>(s.x0), static_cast<std::int32_t>(s.y0), s.x1 - s.x0, s.y1 - s.y0});
    if (!got.ok()) return false;
    const platform::CapturedPicture& part = got.value();
    if (part.width != s.x1 - s.x0 || part.height != s.y1 - s.y0 || part.order != composedOrder_ ||
        part.data == nullptr || part.size < std::size_t{part.width} * part.height * 4)
      return false;
    reads.push_back(got.value());
  }

  rowsTouched_.assign(h, 0);
  const auto cover = [&](const Span& s) {
    if (!s.empty()) std::fill(rowsTouched_.begin() + s.y0, rowsTouched_.begin() + s.y1, std::uint8_t{1});
  };
  // The pointer comes off first: under it is the screen as last read, which
  // the parts read now then bring up to date.
  if (drawnPointer_) {
    const Span under = pointerSpan(*drawnPointer_, w, h);
    if (underPointer_.size() == under.area() * 4) copySpan(composed_.data(), w, under, underPointer_.data(), true);
    cover(under);
  }
  for (std::size_t i = 0; i < areas.size(); ++i) {
    copySpan(composed_.data(), w, areas[i], const_cast<std::uint8_t*>(reads[i].data), true);
    cover(areas[i]);
  }
  drawnPointer_.reset();
  underPointer_.clear();
  if (pointer) {
    cover(pointerSpan(*pointer, w, h));
    putPointer(std::move(*pointer));
  }
  return true;
}

void FrameChanges::putPointer(platform::PointerImage pointer) {
  const Span under = pointerSpan(pointer, composedWidth_, composedHeight_);
  underPointer_.resize(under.area() * 4);
  copySpan(composed_.data(), composedWidth_, under, underPointer_.data(), false);
  drawPointer(composed_.data(), composedWidth_, composedHeight_, composedOrder_, pointer);
  drawnPointer_ = std::move(pointer);
}

Result<FrameUpdate> FrameChanges::next(platform::ScreenCapturer& capturer, std::uint32_t maxWidth,
                                       std::uint8_t quality, std::uint64_t since, PieceFormat format) {
  std::lock_guard<std::mutex> hold(mutex_);
  Result<std::unique_ptr<platform::Monitor>> chosen = platform::selectMonitor(capturer);
  if (!chosen.ok()) return fail(chosen.error());
  const platform::Monitor& monitor = *chosen.value();

  FrameUpdate update;
  const platform::MonitorSize monitorSize = platform::monitorSizeOrFallback(monitor);
  update.frame.monitorWidth = monitorSize.width;
  update.frame.monitorHeight = monitorSize.height;

  // Taken on every call, so that what it reports is always "since the
  // picture held": a call that does not get as far as comparing forgets the
  // picture, and the next one starts over with a whole frame.
  const platform::Damage damage = monitor.takeDamage();
  // The pointer is drawn in here, not by the facility: a pointer that moved
  // is a change even where the screen's damage says nothing changed.
  std::optional<platform::PointerImage> pointer = monitor.pointer();
  const bool pointerStill = samePointer(pointer, drawnPointer_);
  const bool callerCurrent = since != 0 && since == id_ && comparer_.holds();
  const auto now = std::chrono::steady_clock::now();
  const bool still = callerCurrent && damage.known && damage.rects.empty() && pointerStill;
  // Parts read alone may have missed a change that no damage named: a
  // compositor's stream hands on only the newest of frames that come faster
  // than they are taken, and with it that frame's damage alone. Once the
  // screen has been still for a moment after them, it is looked at whole.
  const bool settleLook = still && patchedSinceWholeLook_ && now - lastPatch_ >= settleLookAfter_;
  if (still && !settleLook) {
    update.kind = ChangeKind::Unchanged;
    update.id = id_;
    update.frame.width = sentWidth_;
    update.frame.height = sentHeight_;
    return update;
  }

  // Where the damage says which parts changed and they can be read alone,
  // the picture compared last is brought up to date from them; otherwise,
  // and every so often all the same, the whole screen is read.
  // Where the monitor lies: another monitor of the same size (a new primary)
  // is not the picture held.
  const Result<std::int32_t> left = monitor.left(), top = monitor.top();
  const std::pair<std::int32_t, std::int32_t> place{left.ok() ? left.value() : 0, top.ok() ? top.value() : 0};
  const std::vector<std::uint8_t>* rows = nullptr;
  platform::CapturedPicture picture;
  if (!settleLook && callerCurrent && damage.known && composedCurrent_ && now - lastWholeLook_ < wholeLookEvery_ &&
      monitorSize.width == composedWidth_ && monitorSize.height == composedHeight_ && place == composedPlace_ &&
      patchComposed(monitor, damage, pointer)) {
    patchedSinceWholeLook_ = true;
    lastPatch_ = now;
    rows = &rowsTouched_;
    picture.width = composedWidth_;
    picture.height = composedHeight_;
    picture.order = composedOrder_;
    picture.data = composed_.data();
    picture.size = composed_.size();
  } else {
    composedCurrent_ = false;
    Result<platform::CapturedPicture> captured = monitor.capture();
    if (!captured.ok()) {
      comparer_.forget();
      return fail("Error capturando pantalla: " + captured.error());
    }
    if (Result<void> checked = checkPicture(captured.value()); !checked.ok()) {
      comparer_.forget();
      return fail(checked.error());
    }
    lastWholeLook_ = now;
    patchedSinceWholeLook_ = false;
    picture = captured.value();
    drawnPointer_.reset();
    underPointer_.clear();
    // Parts are laid into a kept copy only once the damage has named some:
    // a copy of the whole screen at every change is not free.
    if (damage.known && !damage.rects.empty()) damageNamesParts_ = true;
    if (pointer || (damageNamesParts_ && monitor.capturesAreas())) {
      // Kept whole, with the pointer drawn in and what the pointer covers,
      // so that the next picture can be made from it and the parts that
      // changed.
      const std::size_t bytes = static_cast<std::size_t>(picture.width) * picture.height * 4;
      composed_.assign(picture.data, picture.data + bytes);
      composedCurrent_ = true;
      composedWidth_ = picture.width;
      composedHeight_ = picture.height;
      composedPlace_ = place;
      composedOrder_ = picture.order;
      if (pointer) putPointer(std::move(*pointer));
      picture.data = composed_.data();
      picture.size = bytes;
      picture.owner.reset();
    }
  }

  const auto [outWidth, outHeight] = shrunkSize(picture.width, picture.height, maxWidth);
  const bool scaled = outWidth != picture.width || outHeight != picture.height;
  // Moves only where the caller holds the picture they move within, at its
  // own size, and reads the binary form.
  PictureChanges changes =
      comparer_.compare(picture, format == PieceFormat::I420 && callerCurrent && !scaled, rows);
  if (callerCurrent && changes.kind == ChangeKind::Unchanged) {
    update.kind = ChangeKind::Unchanged;
    update.id = id_;
    update.frame.width = sentWidth_;
    update.frame.height = sentHeight_;
    return update;
  }

  std::uint64_t area = 0;
  for (const Region& r : changes.regions) area += static_cast<std::uint64_t>(r.width) * r.height;
  const double share = static_cast<double>(area) / (static_cast<double>(picture.width) * picture.height);
  const bool whole = !callerCurrent || changes.kind == ChangeKind::Whole || scaled || share > kWholeShare;

  update.frame.width = outWidth;
  update.frame.height = outHeight;
  if (format == PieceFormat::I420) {
    // Written once, straight into the message: a whole frame is megabytes,
    // and each copy of it costs as much as its conversion.
    update.kind = whole ? ChangeKind::Whole : ChangeKind::Regions;
    update.id = id_ + 1;
    if (whole) {
      update.pieces.push_back({{0, 0, outWidth, outHeight}, {}});
    } else {
      update.moves = std::move(changes.moves);
      for (const Region& region : changes.regions) update.pieces.push_back({region, {}});
    }
    startStreamMessage(update, update.message);
    if (!whole) {
      for (const Region& region : changes.regions)
        appendI420(picture.data, picture.width, picture.order, region.x, region.y, region.width, region.height,
                   update.message);
    } else if (!scaled) {
      appendI420(picture.data, picture.width, picture.order, 0, 0, outWidth, outHeight, update.message);
    } else {
      std::vector<std::uint8_t> shrunk(static_cast<std::size_t>(outWidth) * outHeight * 4);
      resampleCatmullRom(picture.data, picture.width, picture.height, shrunk.data(), outWidth, outHeight, 2);
      appendI420(shrunk.data(), outWidth, picture.order, 0, 0, outWidth, outHeight, update.message);
    }
  } else if (whole) {
    Result<EncodedPicture> encoded = encodePicture(picture, maxWidth, quality);
    if (!encoded.ok()) {
      comparer_.forget();
      return fail(encoded.error());
    }
    update.kind = ChangeKind::Whole;
    update.frame.dataBase64 = std::move(encoded.value().dataBase64);
  } else {
    update.kind = ChangeKind::Regions;
    for (const Region& region : changes.regions) {
      Result<std::string> piece = encodeRegion(picture, region, quality);
      if (!piece.ok()) {
        comparer_.forget();
        return fail(piece.error());
      }
      update.pieces.push_back({region, std::move(piece).value()});
    }
  }
  update.id = ++id_;
  sentWidth_ = outWidth;
  sentHeight_ = outHeight;
  return update;
}

void FrameChanges::forget() {
  std::lock_guard<std::mutex> hold(mutex_);
  comparer_.forget();
  drawnPointer_.reset();
  composed_.clear();
  composed_.shrink_to_fit();
  composedCurrent_ = false;
  underPointer_.clear();
}

}  // namespace velanto::capture
