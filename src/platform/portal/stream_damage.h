#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_capture.h"

namespace velanto::platform::portal {

// What changed across the frames of a stream whose compositor sends a frame
// only when something on the screen changed. No new frame since the last
// take means nothing did, said without a look at the picture. A frame that
// names what it changed (PipeWire's damage metadata) adds those rectangles;
// one that does not, the first frame, a new format and a gap in the frames'
// numbers (PipeWire hands on only the newest of frames that come faster than
// they are taken, and the changes of the others with them are gone) leave
// the caller to compare, for the frames since the last take say nothing of
// where.
class StreamDamage {
 public:
  // Beyond this many rectangles they are kept as the one that bounds them:
  // the caller reads a screen that changed in so many places whole anyway.
  static constexpr std::size_t kMostRects = 64;

  // A frame with a picture arrived; `said` is what its metadata names
  // (in the frame's pixels), nothing where it names nothing; `number` the
  // compositor's count of the frames it sent, where it tells.
  void arrived(const std::optional<std::vector<PictureRect>>& said,
               std::optional<std::uint64_t> number = std::nullopt) {
    const bool gap = number && lastNumber_ && *number != *lastNumber_ + 1;
    lastNumber_ = number;
    if (!said || said->empty() || gap) {
      unknown_ = true;
      rects_.clear();
      return;
    }
    if (unknown_) return;
    rects_.insert(rects_.end(), said->begin(), said->end());
    if (rects_.size() > kMostRects) rects_ = {bounds(rects_)};
  }

  // The stream's format changed: what follows is a new picture.
  void restart() {
    unknown_ = true;
    rects_.clear();
    lastNumber_.reset();
  }

  // What changed since the last take, `sequence` being the number of the
  // newest frame (0 while none has arrived).
  Damage take(std::uint64_t sequence) {
    Damage damage;
    if (sequence != 0 && sequence == taken_) {
      damage.known = true;  // no new frame: the rectangles wait for one
      return damage;
    }
    taken_ = sequence;
    damage.known = sequence != 0 && !unknown_;
    if (damage.known) damage.rects.swap(rects_);
    rects_.clear();
    unknown_ = false;
    return damage;
  }

 private:
  static PictureRect bounds(const std::vector<PictureRect>& rects) {
    std::int64_t x0 = rects.front().x, y0 = rects.front().y, x1 = x0, y1 = y0;
    for (const PictureRect& r : rects) {
      x0 = std::min<std::int64_t>(x0, r.x);
      y0 = std::min<std::int64_t>(y0, r.y);
      x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.width);
      y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.height);
    }
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
            static_cast<std::uint32_t>(y1 - y0)};
  }

  bool unknown_ = true;
  std::vector<PictureRect> rects_;
  std::optional<std::uint64_t> lastNumber_;
  std::uint64_t taken_ = 0;
};

}  // namespace velanto::platform::portal
