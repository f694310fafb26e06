#include "capture/frame_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fakes/fake_screen_capturer.h"
#include "capture/i420.h"
#include "fakes/jpeg_inspect.h"
#include "platform/portal/stream_damage.h"

namespace velanto::capture {
namespace {

using fakes::FakeMonitorSetup;
using fakes::FakeScreenCapturer;
using fakes::makePicture;
using platform::CapturedPicture;
using platform::PixelOrder;

// A picture of w x h in RGBA, grey with a fine pattern so that no two tiles
// look alike, with the rectangles in `marks` painted red.
CapturedPicture picture(std::uint32_t w, std::uint32_t h, std::vector<Region> marks = {},
                        PixelOrder order = PixelOrder::Rgba) {
  // The cast widens the product before it is formed, so a large w x h is not wrapped at 32 bits.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Values run from 100 to 149 and depend only on x and y, so equal arguments give equal
      // bytes, which the "unchanged" checks rely on. One tile to the right shifts the pattern by
      // 32 * 7 % 50 = 24, one tile down by 32 * 13 % 50 = 16. The grey stays far enough from the
      // red mark's 230 and 20 to tell them apart after JPEG loss.
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(100 + (x * 7 + y * 13) % 50);
      p[3] = 255;
      for (const Region& m : marks) {
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) {
          p[0] = 230;
          p[1] = 20;
          p[2] = 20;
        }
      }
    }
  }
  // `order` only labels the bytes; they are written the same way for each order. A picture without
  // marks therefore differs from its BGRA twin in the label alone.
  return makePicture(w, h, std::move(bytes), order);
}

TEST(TileComparerTest, ChangesAreTheTilesThatDiffer) {
  constexpr std::uint32_t W = 200, H = 100;  // tiles of 32: the last column and row are partial
  struct Case {
    const char* label;
    std::vector<Region> marks;
    ChangeKind kind;
    std::vector<Region> regions;
  };
  // A changed pixel counts for its whole tile, and touching tiles are joined. The block at 30..33
  // crosses the border at 32 both ways, so its four tiles become one 64 x 64 region. The mark at
  // (150, 70) lies in column 150 / 32 = 4 and row 70 / 32 = 2, hence (128, 64). The corner tile at
  // (192, 96) has only 8 x 4 pixels left, and the full column ends at H, not at 128.
  const std::vector<Case> cases = {
      {"unchanged", {}, ChangeKind::Unchanged, {}},
      {"one pixel in the bottom-right corner", {{W - 1, H - 1, 1, 1}}, ChangeKind::Regions, {{192, 96, 8, 4}}},
      {"one pixel in the top-left corner", {{0, 0, 1, 1}}, ChangeKind::Regions, {{0, 0, 32, 32}}},
      {"a block over four tiles", {{30, 30, 4, 4}}, ChangeKind::Regions, {{0, 0, 64, 64}}},
      {"two far apart", {{5, 5, 2, 2}, {150, 70, 2, 2}}, ChangeKind::Regions, {{0, 0, 32, 32}, {128, 64, 32, 32}}},
      {"a column of tiles is one region", {{40, 0, 1, H}}, ChangeKind::Regions, {{32, 0, 32, H}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new comparer for each case, so that the marks are compared with the plain picture and not
    // with the previous case's.
    TileComparer comparer;
    EXPECT_EQ(comparer.compare(picture(W, H)).kind, ChangeKind::Whole);  // nothing held yet
    const PictureChanges changes = comparer.compare(picture(W, H, c.marks));
    EXPECT_EQ(changes.kind, c.kind);
    EXPECT_EQ(changes.regions, c.regions);
    // The change was taken in: the same picture again is unchanged.
    EXPECT_EQ(comparer.compare(picture(W, H, c.marks)).kind, ChangeKind::Unchanged);
  }
}

TEST(TileComparerTest, ASizeOrPixelOrderChangeIsAWholeFrame) {
  TileComparer comparer;
  comparer.compare(picture(64, 64));
  EXPECT_EQ(comparer.compare(picture(64, 48)).kind, ChangeKind::Whole);
  // The picture of the new size replaced the old one, so the same size again compares as equal.
  EXPECT_EQ(comparer.compare(picture(64, 48)).kind, ChangeKind::Unchanged);
  // The bytes are the same as in the call before; only the pixel order differs, and that alone
  // must give a whole frame.
  EXPECT_EQ(comparer.compare(picture(64, 48, {}, PixelOrder::Bgra)).kind, ChangeKind::Whole);
  // The next picture equals the one just taken in, so it would come back as Unchanged if forget()
  // had kept anything.
  comparer.forget();
  EXPECT_FALSE(comparer.holds());
  EXPECT_EQ(comparer.compare(picture(64, 48, {}, PixelOrder::Bgra)).kind, ChangeKind::Whole);
}

FakeMonitorSetup showing(CapturedPicture p, platform::Damage damage = {}) {
  FakeMonitorSetup m;
  m.primary = true;
  // The size is read here, before the picture is moved from below.
  m.width = p.width;
  m.height = p.height;
  m.picture = std::move(p);
  m.damage = std::move(damage);
  return m;
}

// Empty when the text is not valid base64. Callers assert on the result before they look at a
// pixel.
std::optional<testing::DecodedPicture> decoded(const std::string& base64) {
  auto bytes = testing::decodeBase64(base64);
  if (!bytes) return std::nullopt;
  return testing::decodeJpeg(*bytes);
}

TEST(FrameChangesTest, TheStreamGetsAWholeFrameThenOnlyWhatChanged) {
  constexpr std::uint32_t W = 320, H = 200;
  FrameChanges changes;
  FakeScreenCapturer capturer({showing(picture(W, H))});

  // First frame: whole, a JPEG of the whole picture.
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().kind, ChangeKind::Whole);
  EXPECT_EQ(first.value().frame.width, W);
  auto whole = decoded(first.value().frame.dataBase64);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, int(W));
  const std::uint64_t id = first.value().id;
  // 0 is what a caller passes when it holds no frame, so a real frame must never get that id.
  EXPECT_NE(id, 0u);

  // Nothing changed: no data at all, the same frame id.
  Result<FrameUpdate> still = changes.next(capturer, 2560, 88, id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, ChangeKind::Unchanged);
  EXPECT_EQ(still.value().id, id);
  EXPECT_TRUE(still.value().frame.dataBase64.empty());
  EXPECT_TRUE(still.value().pieces.empty());
  // An unchanged answer still tells the frame's size, though it carries no picture.
  EXPECT_EQ(still.value().frame.width, W);

  // A change in one corner: that region only, its piece a JPEG of the red mark.
  capturer.monitors = {showing(picture(W, H, {{W - 10, H - 10, 10, 10}}))};
  Result<FrameUpdate> corner = changes.next(capturer, 2560, 88, id);
  ASSERT_TRUE(corner.ok());
  EXPECT_EQ(corner.value().kind, ChangeKind::Regions);
  EXPECT_GT(corner.value().id, id);
  EXPECT_TRUE(corner.value().frame.dataBase64.empty());
  ASSERT_EQ(corner.value().pieces.size(), 1u);
  // The mark's rows 190 and 199 fall in tile rows 190 / 32 = 5 and 199 / 32 = 6. The region
  // therefore starts at 5 * 32 = 160 and ends at the picture's edge, 200, which makes it 40 high;
  // column 310 / 32 = 9 starts at 288.
  const FramePiece& piece = corner.value().pieces[0];
  // The mark (310..319 x 190..199) touches two tiles of the last column.
  EXPECT_EQ(piece.region, (Region{288, 160, 32, 40}));
  auto pixels = decoded(piece.dataBase64);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 32);
  EXPECT_EQ(pixels->height, 40);
  // The last pixel of the piece is (288 + 31, 160 + 39) = (319, 199) on the screen, inside the
  // mark. The limits leave room for JPEG loss around 230 and 20.
  const std::uint8_t* red = pixels->at(31, 39);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);

  // A caller that holds another frame (a lost answer) gets the whole frame.
  Result<FrameUpdate> stale = changes.next(capturer, 2560, 88, id);
  // The screen is the same as in the corner frame, so only the outdated id can be the cause of the
  // whole frame.
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale.value().kind, ChangeKind::Whole);
  EXPECT_FALSE(stale.value().frame.dataBase64.empty());

  // Most of the screen changed: whole.
  capturer.monitors = {showing(picture(W, H, {{0, 0, W, H * 3 / 4}}))};
  // The id is the current one, so the whole frame comes from the size of the change: the mark's
  // 150 rows touch five tile rows, 160 of the 200 pixel rows, and the old corner mark vanishes as
  // well.
  Result<FrameUpdate> most = changes.next(capturer, 2560, 88, stale.value().id);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(most.value().kind, ChangeKind::Whole);

  // A size change: whole, at the new size.
  capturer.monitors = {showing(picture(W / 2, H))};
  Result<FrameUpdate> resized = changes.next(capturer, 2560, 88, most.value().id);
  ASSERT_TRUE(resized.ok());
  EXPECT_EQ(resized.value().kind, ChangeKind::Whole);
  EXPECT_EQ(resized.value().frame.width, W / 2);
  auto small = decoded(resized.value().frame.dataBase64);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, int(W / 2));
}

TEST(FrameChangesTest, DamageThatSaysNothingChangedSkipsTheCapture) {
  FrameChanges changes;
  platform::Damage none;
  // Known damage without rectangles means that nothing changed; a test has to set `known` for the
  // damage to count.
  none.known = true;
  FakeScreenCapturer capturer({showing(picture(64, 64), none)});
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(capturer.captures(), 1);  // nothing held yet: captured whatever the damage says

  Result<FrameUpdate> still = changes.next(capturer, 2560, 88, first.value().id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, ChangeKind::Unchanged);
  EXPECT_EQ(capturer.captures(), 1);

  // Damage reported: captured and compared.
  platform::Damage some;
  some.known = true;
  some.rects.push_back({0, 0, 8, 8});
  capturer.monitors = {showing(picture(64, 64, {{0, 0, 8, 8}}), some)};
  Result<FrameUpdate> changed = changes.next(capturer, 2560, 88, first.value().id);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(capturer.captures(), 2);
  // One of the four tiles differs, few enough to be sent as a region.
  EXPECT_EQ(changed.value().kind, ChangeKind::Regions);

  // Forgotten (a session ended): the next frame is whole again.
  changes.forget();
  capturer.monitors = {showing(picture(64, 64, {{0, 0, 8, 8}}), none)};
  // The id is current and the damage says nothing changed, so without forget() this would be
  // answered as Unchanged with no capture.
  Result<FrameUpdate> after = changes.next(capturer, 2560, 88, changed.value().id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().kind, ChangeKind::Whole);
  EXPECT_EQ(capturer.captures(), 3);
}

// A compositor's stream as the Wayland monitor reads it: a numbered frame
// only when something on the screen changed, which may name the parts it
// changed (PipeWire's damage metadata).
struct CompositorStream {
  std::uint64_t sequence = 0;  // of the newest frame; 0: none yet
  CapturedPicture newest;
  platform::portal::StreamDamage damage;
  int copies = 0;                  // whole frames copied out of the stream
  std::vector<Region> partsRead;  // parts copied out alone

  void send(CapturedPicture picture, std::optional<std::vector<platform::PictureRect>> said = std::nullopt) {
    damage.arrived(said);
    newest = std::move(picture);
    ++sequence;
  }
};

class StreamMonitor final : public platform::Monitor {
 public:
  explicit StreamMonitor(CompositorStream& s) : stream_(s) {}
  Result<bool> isPrimary() const override { return true; }
  Result<std::uint32_t> width() const override { return stream_.newest.width; }
  Result<std::uint32_t> height() const override { return stream_.newest.height; }
  Result<std::int32_t> left() const override { return 0; }
  Result<std::int32_t> top() const override { return 0; }
  Result<CapturedPicture> capture() const override {
    ++stream_.copies;
    return stream_.newest;
  }
  bool capturesAreas() const override { return true; }
  Result<CapturedPicture> captureArea(const platform::PictureRect& area) const override {
    stream_.partsRead.push_back({static_cast<std::uint32_t>(area.x), static_cast<std::uint32_t>(area.y), area.width,
                                 area.height});
    const CapturedPicture& all = stream_.newest;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < area.height; ++y) {
      const std::uint8_t* row = all.data + ((std::size_t(area.y) + y) * all.width + std::size_t(area.x)) * 4;
      bytes.insert(bytes.end(), row, row + std::size_t{area.width} * 4);
    }
    return makePicture(area.width, area.height, std::move(bytes), all.order);
  }
  platform::Damage takeDamage() const override { return stream_.damage.take(stream_.sequence); }

 private:
  CompositorStream& stream_;
};

// The listed monitors refer to this object's stream, so a list must not outlive the capturer.
struct StreamCapturer final : platform::ScreenCapturer {
  CompositorStream stream;
  Result<platform::MonitorList> listMonitors() override {
    platform::MonitorList list;
    list.push_back(std::make_unique<StreamMonitor>(stream));
    return list;
  }
};

TEST(FrameChangesTest, TheCompositorsFramesSayWhetherAndWhereTheScreenChanged) {
  using Said = std::optional<std::vector<platform::PictureRect>>;
  StreamCapturer capturer;
  FrameChanges changes(std::chrono::hours(1));
  capturer.stream.send(picture(96, 64), Said{{{0, 0, 96, 64}}});
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().kind, ChangeKind::Whole);
  EXPECT_EQ(capturer.stream.copies, 1);

  struct Frame {
    std::vector<Region> marks;  // what it shows
    Said said;                  // what its metadata names
  };
  struct Step {
    const char* label;
    std::vector<Frame> frames;  // sent since the last look
    ChangeKind kind;
    int copies;  // whole frames copied out so far
    std::vector<Region> partsRead;
    std::vector<Region> regions;
  };
  const std::vector<Region> corner{{90, 60, 4, 4}}, both{{90, 60, 4, 4}, {3, 3, 2, 2}},
      edge{{90, 60, 4, 4}, {95, 62, 1, 1}}, more{{90, 60, 4, 4}, {95, 62, 1, 1}, {1, 1, 1, 1}},
      most{{90, 60, 4, 4}, {95, 62, 1, 1}, {1, 1, 1, 1}, {70, 40, 2, 2}};
  const Step steps[] = {
      {"no new frame: unchanged, nothing copied or compared", {}, ChangeKind::Unchanged, 1, {}, {}},
      {"still none", {}, ChangeKind::Unchanged, 1, {}, {}},
      {"a new frame naming nothing, showing the same: copied, compared, unchanged", {{{}, {}}},
       ChangeKind::Unchanged, 2, {}, {}},
      {"one with a corner changed: that corner", {{corner, {}}}, ChangeKind::Regions, 3, {}, {{64, 32, 32, 32}}},
      {"and nothing new after it", {}, ChangeKind::Unchanged, 3, {}, {}},
      // Until a stream has named parts, no copy of the whole is kept to lay
      // them into.
      {"the first frame naming the part it changed: read whole", {{both, Said{{{3, 3, 2, 2}}}}},
       ChangeKind::Regions, 4, {}, {{0, 0, 32, 32}}},
      {"the next: that part alone is read", {{corner, Said{{{3, 3, 2, 2}}}}}, ChangeKind::Regions, 4,
       {{3, 3, 2, 2}}, {{0, 0, 32, 32}}},
      {"two frames since the last look, the same picture: the parts both named, unchanged",
       {{corner, Said{{{40, 10, 2, 2}}}}, {corner, Said{{{60, 50, 3, 3}}}}}, ChangeKind::Unchanged, 4,
       {{40, 10, 2, 2}, {60, 50, 3, 3}}, {}},
      {"a named part over the edge is cut to the screen", {{edge, Said{{{94, 60, 10, 10}}}}}, ChangeKind::Regions, 4,
       {{94, 60, 2, 4}}, {{64, 32, 32, 32}}},
      {"a frame that names nothing among named ones: the whole is read",
       {{more, Said{{{1, 1, 1, 1}}}}, {most, {}}, {most, Said{{{2, 2, 1, 1}}}}}, ChangeKind::Regions, 5, {},
       {{0, 0, 32, 32}, {64, 32, 32, 32}}},
  };
  std::uint64_t held = first.value().id;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    capturer.stream.partsRead.clear();
    for (const Frame& frame : step.frames) capturer.stream.send(picture(96, 64, frame.marks), frame.said);
    Result<FrameUpdate> update = changes.next(capturer, 2560, 88, held);
    ASSERT_TRUE(update.ok()) << update.error();
    EXPECT_EQ(update.value().kind, step.kind);
    EXPECT_EQ(capturer.stream.copies, step.copies);
    EXPECT_EQ(capturer.stream.partsRead, step.partsRead);
    std::vector<Region> regions;
    for (const FramePiece& piece : update.value().pieces) regions.push_back(piece.region);
    EXPECT_EQ(regions, step.regions);
    held = update.value().id;
  }
}

TEST(FrameChangesTest, AChangeWhoseDamageWasLostIsFoundOnceTheScreenIsStill) {
  using Said = std::optional<std::vector<platform::PictureRect>>;
  // A stream that sends frames faster than they are taken may hand on only
  // the newest, with that frame's damage alone.
  for (const bool settles : {true, false}) {
    SCOPED_TRACE(settles ? "settling at once" : "settling never");
    StreamCapturer capturer;
    FrameChanges changes(std::chrono::hours(1), settles ? std::chrono::milliseconds(0) : std::chrono::hours(1));
    capturer.stream.send(picture(96, 64));
    Result<FrameUpdate> update = changes.next(capturer, 2560, 88, 0);
    ASSERT_TRUE(update.ok());
    capturer.stream.send(picture(96, 64, {{3, 3, 2, 2}}), Said{{{3, 3, 2, 2}}});
    update = changes.next(capturer, 2560, 88, update.value().id);  // read whole: nothing kept yet
    ASSERT_TRUE(update.ok());
    ASSERT_EQ(capturer.stream.copies, 2);
    // The frame that changed the corner never came; the next one names only its own part.
    capturer.stream.send(picture(96, 64, {{3, 3, 2, 2}, {90, 60, 4, 4}, {40, 10, 2, 2}}), Said{{{40, 10, 2, 2}}});
    update = changes.next(capturer, 2560, 88, update.value().id);
    ASSERT_TRUE(update.ok());
    EXPECT_EQ(capturer.stream.copies, 2) << "a part read alone";
    ASSERT_EQ(update.value().pieces.size(), 1u);
    EXPECT_EQ(update.value().pieces[0].region, (Region{32, 0, 32, 32}));

    update = changes.next(capturer, 2560, 88, update.value().id);  // no new frame
    ASSERT_TRUE(update.ok());
    if (settles) {
      EXPECT_EQ(capturer.stream.copies, 3) << "the still screen looked at whole";
      ASSERT_EQ(update.value().pieces.size(), 1u);
      EXPECT_EQ(update.value().pieces[0].region, (Region{64, 32, 32, 32}));
      update = changes.next(capturer, 2560, 88, update.value().id);
      ASSERT_TRUE(update.ok());
      EXPECT_EQ(update.value().kind, ChangeKind::Unchanged);
      EXPECT_EQ(capturer.stream.copies, 3) << "once";
    } else {
      EXPECT_EQ(update.value().kind, ChangeKind::Unchanged);
      EXPECT_EQ(capturer.stream.copies, 2);
    }
  }
}

TEST(StreamDamageTest, ManyRectanglesAreKeptAsTheirBoundsAndAGapOrANewFormatSaysNothing) {
  platform::portal::StreamDamage damage;
  std::uint64_t sequence = 1;
  damage.arrived(std::nullopt);
  EXPECT_FALSE(damage.take(sequence).known) << "the first frame";
  for (std::uint32_t i = 0; i <= platform::portal::StreamDamage::kMostRects; ++i)
    damage.arrived(std::vector<platform::PictureRect>{{std::int32_t(i), std::int32_t(2 * i), 1, 1}});
  const platform::Damage many = damage.take(++sequence);
  ASSERT_TRUE(many.known);
  ASSERT_EQ(many.rects.size(), 1u);
  EXPECT_EQ(many.rects[0].x, 0);
  EXPECT_EQ(many.rects[0].y, 0);
  EXPECT_EQ(many.rects[0].width, platform::portal::StreamDamage::kMostRects + 1);
  EXPECT_EQ(many.rects[0].height, 2 * platform::portal::StreamDamage::kMostRects + 1);

  damage.arrived(std::vector<platform::PictureRect>{{0, 0, 1, 1}}, 5);
  damage.arrived(std::vector<platform::PictureRect>{{2, 0, 1, 1}}, 6);
  EXPECT_EQ(damage.take(++sequence).rects.size(), 2u) << "frames numbered one after the other";
  damage.arrived(std::vector<platform::PictureRect>{{4, 0, 1, 1}}, 8);
  EXPECT_FALSE(damage.take(++sequence).known) << "a frame between them never came";
  damage.arrived(std::vector<platform::PictureRect>{{4, 0, 1, 1}}, 9);
  EXPECT_TRUE(damage.take(++sequence).known) << "and the next after that is known again";

  damage.restart();
  damage.arrived(std::vector<platform::PictureRect>{{0, 0, 1, 1}});
  EXPECT_FALSE(damage.take(++sequence).known) << "after a new format";
  EXPECT_FALSE(damage.take(0).known) << "a stream with no frame";
}

TEST(FrameChangesTest, AFailedCaptureLeavesNoStalePictureBehind) {
  FrameChanges changes;
  platform::Damage none;
  none.known = true;
  FakeScreenCapturer capturer({showing(picture(64, 64), none)});
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0);
  ASSERT_TRUE(first.ok());
  // The damage was taken by a call whose capture failed; the change it
  // reported must not be lost behind an "unchanged".
  FakeMonitorSetup broken = showing(picture(64, 64), {});
  // The monitor is still listed with its size; only reading the picture fails.
  broken.picture = Result<CapturedPicture>(fail("gone"));
  capturer.monitors = {broken};
  EXPECT_FALSE(changes.next(capturer, 2560, 88, first.value().id).ok());
  // The mark is new, but the damage says nothing changed, as it would once the failed call had
  // taken it. Trusting that against the old picture would hide the mark.
  capturer.monitors = {showing(picture(64, 64, {{0, 0, 4, 4}}), none)};
  Result<FrameUpdate> next = changes.next(capturer, 2560, 88, first.value().id);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().kind, ChangeKind::Whole);
}

TEST(FrameChangesTest, AScaledPictureThatChangedIsSentWhole) {
  FrameChanges changes;
  FakeScreenCapturer capturer({showing(picture(400, 100))});
  Result<FrameUpdate> first = changes.next(capturer, 200, 88, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().frame.width, 200u);
  // The limit of 200 halves the width of 400, and the height follows: 100 / 2 = 50.
  EXPECT_EQ(first.value().frame.height, 50u);
  Result<FrameUpdate> still = changes.next(capturer, 200, 88, first.value().id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, ChangeKind::Unchanged);
  EXPECT_EQ(still.value().frame.width, 200u);
  // The mark touches one tile of 13 x 4. At full size that would be sent as a region, so the whole
  // frame below is due to the scaling.
  capturer.monitors = {showing(picture(400, 100, {{0, 0, 4, 4}}))};
  Result<FrameUpdate> changed = changes.next(capturer, 200, 88, first.value().id);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value().kind, ChangeKind::Whole);
  EXPECT_EQ(changed.value().frame.width, 200u);
}

platform::PointerImage solidPointer(std::int32_t x, std::int32_t y, std::uint32_t argb, std::uint64_t serial = 1) {
  platform::PointerImage p;
  p.x = x;
  p.y = y;
  p.width = p.height = 4;
  // One value for each of the 4 x 4 pixels; the count must follow width and height. The colour is
  // premultiplied by its alpha.
  p.argb.assign(16, argb);
  p.serial = serial;
  return p;
}

TEST(PointerTest, DrawnByItsAlphaInEitherOrderAndCutAtTheEdges) {
  struct Case {
    const char* label;
    PixelOrder order;
    std::int32_t x, y;
    std::uint32_t argb;
    // The pixels sit at the borders. A pointer at 2 covers 2..5, so 5 is its last pixel and 6 the
    // first one outside. At -2 only 0..1 is left on the picture, and at 6 only 6..7 of the 8
    // pixels.
    std::uint32_t px, py;             // a pixel to look at
    std::array<std::uint8_t, 3> rgb;  // what it must show
  };
  // The picture is grey 100; a premultiplied half-transparent white is 128 + 100 / 2.
  const std::vector<Case> cases = {
      {"opaque red", PixelOrder::Rgba, 2, 2, 0xFFFF0000u, 3, 3, {255, 0, 0}},
      {"opaque red, BGRA", PixelOrder::Bgra, 2, 2, 0xFFFF0000u, 3, 3, {255, 0, 0}},
      {"half white", PixelOrder::Rgba, 2, 2, 0x80808080u, 5, 5, {178, 178, 178}},
      {"transparent", PixelOrder::Rgba, 2, 2, 0x00000000u, 3, 3, {100, 100, 100}},
      {"outside the pointer", PixelOrder::Rgba, 2, 2, 0xFFFF0000u, 6, 6, {100, 100, 100}},
      {"over the top-left edge", PixelOrder::Rgba, -2, -2, 0xFF00FF00u, 1, 1, {0, 255, 0}},
      {"over the bottom-right edge", PixelOrder::Rgba, 6, 6, 0xFF0000FFu, 7, 7, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every byte is 100, so the background reads the same in both pixel orders.
    std::vector<std::uint8_t> px(8 * 8 * 4, 100);
    drawPointer(px.data(), 8, 8, c.order, solidPointer(c.x, c.y, c.argb));
    const std::uint8_t* p = px.data() + (c.py * 8 + c.px) * 4;
    // BGRA bytes are turned round here, so that one expected RGB value serves both orders.
    const std::array<std::uint8_t, 3> got =
        c.order == PixelOrder::Rgba ? std::array<std::uint8_t, 3>{p[0], p[1], p[2]} : std::array<std::uint8_t, 3>{p[2], p[1], p[0]};
    // One step of tolerance for rounding: half white gives 128 + 100 * 127 / 255 = 177.8, which
    // may end as 177 or 178.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.rgb[k], 1) << k;
  }
}

TEST(PointerTest, TheStreamShowsThePointerAndAMoveIsASmallChange) {
  platform::Damage none;
  none.known = true;  // the screen itself does not change
  FakeMonitorSetup m = showing(picture(64, 64), none);
  m.pointer = solidPointer(10, 10, 0xFFFF0000u);
  FakeScreenCapturer capturer({m});
  FrameChanges changes;
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0);
  ASSERT_TRUE(first.ok());
  auto whole = decoded(first.value().frame.dataBase64);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->at(11, 11)[0], 200);  // the pointer, red
  EXPECT_LT(whole->at(11, 11)[1], 60);
  EXPECT_LT(whole->at(20, 20)[0], 160);  // elsewhere the grey picture

  // The same pointer on a still screen: nothing to capture.
  Result<FrameUpdate> still = changes.next(capturer, 2560, 88, first.value().id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, ChangeKind::Unchanged);
  // Neither the damage nor the pointer changed, so the first capture is still the only one.
  EXPECT_EQ(capturer.captures(), 1);

  // Moved: the tiles it left and the tiles it entered, nothing else.
  capturer.monitors[0].pointer = solidPointer(40, 40, 0xFFFF0000u);
  Result<FrameUpdate> moved = changes.next(capturer, 2560, 88, first.value().id);
  ASSERT_TRUE(moved.ok());
  // The damage still says nothing changed; the pointer's move alone brought the second capture.
  EXPECT_EQ(capturer.captures(), 2);
  ASSERT_EQ(moved.value().kind, ChangeKind::Regions);
  std::vector<Region> regions;
  for (const FramePiece& p : moved.value().pieces) regions.push_back(p.region);
  // The pointer left 10..13 in the first tile and entered 40..43 in the tile diagonal to it. The
  // two tiles meet only at a corner and stay separate, since one rectangle around both would be
  // the whole 64 x 64 picture.
  EXPECT_EQ(regions, (std::vector<Region>{{0, 0, 32, 32}, {32, 32, 32, 32}}));

  // A new pointer image at the same place is a change too.
  capturer.monitors[0].pointer = solidPointer(40, 40, 0xFF0000FFu, 2);
  Result<FrameUpdate> reshaped = changes.next(capturer, 2560, 88, moved.value().id);
  ASSERT_TRUE(reshaped.ok());
  EXPECT_EQ(reshaped.value().kind, ChangeKind::Regions);
}


// Where the screen's damage is known and its parts can be read alone, each
// answer must be the one a whole read would give; only the reads differ.
TEST(FrameChangesTest, DamagedPartsAreReadAloneAndAnswerAsAWholeReadWould) {
  constexpr std::uint32_t W = 160, H = 96;
  const auto rects = [](std::vector<platform::PictureRect> r) {
    platform::Damage d;
    d.known = true;
    d.rects = std::move(r);
    return d;
  };
  struct Step {
    const char* label;
    std::vector<Region> marks;  // what the screen shows
    platform::Damage damage;
    std::int32_t px, py;  // the pointer, half transparent
    int wholeReads;
    std::vector<std::string> partReads;
    std::int32_t left = 0;  // of the monitor on the desktop
  };
  const Step steps[] = {
      {"a character typed: its rectangle alone", {{40, 40, 6, 8}}, rects({{40, 40, 6, 8}}), 100, 60, 0,
       {"40,40 6x8"}},
      {"the pointer moves over a still screen: nothing read", {{40, 40, 6, 8}}, rects({}), 44, 42, 0, {}},
      {"a change under the pointer", {{40, 40, 6, 8}, {43, 41, 6, 6}}, rects({{43, 41, 6, 6}}), 44, 42, 0,
       {"43,41 6x6"}},
      {"the pointer leaves what changed under it", {{40, 40, 6, 8}, {43, 41, 6, 6}}, rects({}), 120, 10, 0, {}},
      {"two places at once", {{40, 40, 6, 8}, {43, 41, 6, 6}, {2, 2, 3, 3}, {150, 80, 4, 4}},
       rects({{2, 2, 3, 3}, {150, 80, 4, 4}}), 120, 10, 0, {"2,2 3x3", "150,80 4x4"}},
      {"damage over the edge is cut to the screen", {{40, 40, 6, 8}, {43, 41, 6, 6}, {2, 2, 3, 3}, {156, 92, 4, 4}},
       rects({{150, 80, 4, 4}, {156, 92, 20, 20}}), 120, 10, 0, {"150,80 4x4", "156,92 4x4"}},
      {"over a quarter of the screen: read whole", {{0, 0, W, 30}}, rects({{0, 0, W, 30}}), 120, 10, 1, {}},
      {"and a part again after it", {{0, 0, W, 30}, {70, 70, 2, 2}}, rects({{70, 70, 2, 2}}), 121, 11, 0,
       {"70,70 2x2"}},
      // A new primary of the same size shows another picture, whatever its
      // damage says.
      {"another monitor of the same size: read whole", {{0, 0, W, 30}, {70, 70, 2, 2}, {10, 60, 5, 5}},
       rects({{70, 70, 2, 2}}), 121, 11, 1, {}, 1920},
      {"and parts of it after that", {{0, 0, W, 30}, {70, 70, 2, 2}, {10, 60, 5, 5}, {90, 50, 3, 3}},
       rects({{90, 50, 3, 3}}), 121, 11, 0, {"90,50 3x3"}, 1920},
  };
  const auto monitor = [&](const Step& step, bool parts) {
    FakeMonitorSetup m = showing(picture(W, H, step.marks), step.damage);
    m.pointer = solidPointer(step.px, step.py, 0x80400000u);
    m.readsAreas = parts;
    m.left = step.left;
    return m;
  };
  FakeScreenCapturer partsCapturer({monitor(steps[0], true)}), wholeCapturer({monitor(steps[0], false)});
  FrameChanges parts(std::chrono::hours(1)), whole;
  Result<FrameUpdate> a = parts.next(partsCapturer, 2560, 88, 0, PieceFormat::I420);
  Result<FrameUpdate> b = whole.next(wholeCapturer, 2560, 88, 0, PieceFormat::I420);
  ASSERT_TRUE(a.ok() && b.ok());
  std::uint64_t held = a.value().id;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    partsCapturer.monitors = {monitor(step, true)};
    wholeCapturer.monitors = {monitor(step, false)};
    partsCapturer.clearCalls();
    a = parts.next(partsCapturer, 2560, 88, held, PieceFormat::I420);
    b = whole.next(wholeCapturer, 2560, 88, held, PieceFormat::I420);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().kind, b.value().kind);
    EXPECT_TRUE(a.value().message == b.value().message);
    EXPECT_EQ(partsCapturer.captures(), step.wholeReads);
    std::vector<std::string> partReads;
    for (const std::string& c : partsCapturer.calls())
      if (c.rfind("captureArea(0) ", 0) == 0) partReads.push_back(c.substr(15));
    EXPECT_EQ(partReads, step.partReads);
    held = a.value().id;
  }

  // A change the damage never reported is found by the whole look that
  // comes every so often all the same.
  FrameChanges looking(std::chrono::milliseconds(0));
  FakeMonitorSetup m = monitor(steps[0], true);
  partsCapturer.monitors = {m};
  Result<FrameUpdate> first = looking.next(partsCapturer, 2560, 88, 0, PieceFormat::I420);
  ASSERT_TRUE(first.ok());
  m = showing(picture(W, H, {{40, 40, 6, 8}, {130, 5, 2, 2}}), rects({{40, 40, 1, 1}}));
  m.pointer = solidPointer(100, 60, 0x80400000u);
  m.readsAreas = true;
  partsCapturer.monitors = {m};
  partsCapturer.clearCalls();
  Result<FrameUpdate> found = looking.next(partsCapturer, 2560, 88, first.value().id, PieceFormat::I420);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(partsCapturer.captures(), 1);
  ASSERT_EQ(found.value().pieces.size(), 1u);
  EXPECT_EQ(found.value().pieces[0].region, (Region{128, 0, 32, 32}));
}

TEST(I420Test, ColoursComeOutAsTheWebEngineConvertsThem) {
  // BT.601 limited range; each chroma sample is the mean of its 2x2 block.
  struct Case {
    const char* label;
    std::array<std::uint8_t, 3> rgb;
    std::array<std::uint8_t, 3> yuv;
  };
  const Case cases[] = {
      {"black", {0, 0, 0}, {16, 128, 128}},   {"white", {255, 255, 255}, {235, 128, 128}},
      {"red", {255, 0, 0}, {82, 90, 240}},    {"green", {0, 255, 0}, {144, 54, 34}},
      {"blue", {0, 0, 255}, {41, 240, 110}},  {"grey", {128, 128, 128}, {126, 128, 128}},
  };
  for (const PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (order == PixelOrder::Rgba ? " rgba" : " bgra"));
      std::vector<std::uint8_t> px(4 * 4 * 4);  // 4 x 4 of one colour
      for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i + (order == PixelOrder::Rgba ? 0 : 2)] = c.rgb[0];
        px[i + 1] = c.rgb[1];
        px[i + (order == PixelOrder::Rgba ? 2 : 0)] = c.rgb[2];
        px[i + 3] = 255;
      }
      std::string out;
      appendI420(px.data(), 4, order, 0, 0, 4, 4, out);
      ASSERT_EQ(out.size(), 24u);
      EXPECT_EQ(std::uint8_t(out[0]), c.yuv[0]);
      EXPECT_EQ(std::uint8_t(out[15]), c.yuv[0]);
      EXPECT_EQ(std::uint8_t(out[16]), c.yuv[1]);
      EXPECT_EQ(std::uint8_t(out[20]), c.yuv[2]);
    }
  }
}

TEST(I420Test, APieceOfOddSizeAveragesOnlyItsOwnPixels) {
  // 6 x 4: red in columns 0-2, blue in 3-4, green in column 5 and row 3. The
  // piece (2, 0, 3, 3) ends on a lone column and a lone row; the green
  // beyond them must not leak into its chroma.
  std::vector<std::uint8_t> px(6 * 4 * 4, 0);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      std::uint8_t* p = px.data() + (y * 6 + x) * 4;
      const int channel = (x == 5 || y == 3) ? 1 : x < 3 ? 0 : 2;
      p[channel] = 255;
      p[3] = 255;
    }
  }
  std::string out = "kept";
  appendI420(px.data(), 6, PixelOrder::Rgba, 2, 0, 3, 3, out);
  ASSERT_EQ(out.size(), 4 + i420Size(3, 3));
  EXPECT_EQ(out.substr(0, 4), "kept");
  std::vector<int> planes;
  for (std::size_t i = 4; i < out.size(); ++i) planes.push_back(std::uint8_t(out[i]));
  // Luma: a red column, two blue. Chroma: red and blue mixed, then blue alone, on both chroma rows.
  const std::vector<int> expected = {82, 41, 41, 82, 41, 41, 82, 41, 41, 165, 240, 165, 240, 175, 110, 175, 110};
  EXPECT_EQ(planes, expected);
  EXPECT_EQ(i420Size(1, 1), 3u);
  EXPECT_EQ(i420Size(1920, 1080), 1920u * 1080 * 3 / 2);
}

TEST(I420Test, EveryPieceOfARandomPictureConvertsAsEachPixelAndBlockWouldAlone) {
  // Widths around the eight-pixel steps of the vector path and odd tails,
  // at odd places in a wider picture: each output sample must be what the
  // formulas give for its own pixel or 2x2 block, whichever path took it.
  std::srand(2027);
  constexpr std::uint32_t kStride = 61, kRows = 23;
  std::vector<std::uint8_t> px(std::size_t{kStride} * kRows * 4);
  for (std::uint8_t& b : px) b = static_cast<std::uint8_t>(std::rand() & 0xFF);
  for (const PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
    const int R = order == PixelOrder::Rgba ? 0 : 2, B = 2 - R;
    for (const std::uint32_t w : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 33u, 47u}) {
      for (const std::uint32_t h : {1u, 2u, 5u, 8u}) {
        const std::uint32_t x0 = (w * 7 + h) % (kStride - w + 1), y0 = (w + h * 3) % (kRows - h + 1);
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " at " << x0 << "," << y0
                                          << (order == PixelOrder::Rgba ? " rgba" : " bgra"));
        std::string out;
        appendI420(px.data(), kStride, order, x0, y0, w, h, out);
        ASSERT_EQ(out.size(), i420Size(w, h));
        const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
          return int{px[(std::size_t{y0 + std::min(y, h - 1)} * kStride + x0 + std::min(x, w - 1)) * 4 + c]};
        };
        std::vector<int> expected;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            expected.push_back((66 * at(x, y, R) + 129 * at(x, y, 1) + 25 * at(x, y, B) + 0x1080) >> 8);
        const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<int> u, v;
        for (std::uint32_t j = 0; j < ch; ++j) {
          for (std::uint32_t i = 0; i < cw; ++i) {
            const auto mean = [&](int c) {
              return (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                      at(2 * i + 1, 2 * j + 1, c) + 2) >> 2;
            };
            const int r = mean(R), g = mean(1), b = mean(B);
            u.push_back((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
            v.push_back((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
          }
        }
        expected.insert(expected.end(), u.begin(), u.end());
        expected.insert(expected.end(), v.begin(), v.end());
        std::vector<int> got;
        for (char c : out) got.push_back(static_cast<std::uint8_t>(c));
        EXPECT_EQ(got, expected);
      }
    }
  }
}

TEST(FrameChangesTest, InI420TheStreamGetsItsBinaryMessageWithThePlanes) {
  constexpr std::uint32_t W = 320, H = 200;
  FrameChanges changes;
  FakeScreenCapturer capturer({showing(picture(W, H))});
  Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0, PieceFormat::I420);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().kind, ChangeKind::Whole);
  EXPECT_TRUE(first.value().frame.dataBase64.empty());
  ASSERT_EQ(first.value().pieces.size(), 1u);
  EXPECT_EQ(first.value().pieces[0].region, (Region{0, 0, W, H}));
  EXPECT_EQ(first.value().message.size(), 36 + 16 + i420Size(W, H));

  capturer.monitors = {showing(picture(W, H, {{W - 10, H - 10, 10, 10}}))};
  Result<FrameUpdate> corner = changes.next(capturer, 2560, 88, first.value().id, PieceFormat::I420);
  ASSERT_TRUE(corner.ok());
  EXPECT_EQ(corner.value().kind, ChangeKind::Regions);
  ASSERT_EQ(corner.value().pieces.size(), 1u);
  EXPECT_EQ(corner.value().pieces[0].region, (Region{288, 160, 32, 40}));
  EXPECT_TRUE(corner.value().pieces[0].dataBase64.empty());

  // The binary form: header words, the piece's place, then its planes.
  const std::string& bytes = corner.value().message;
  ASSERT_EQ(bytes.size(), 36 + 16 + i420Size(32, 40));
  const auto word = [&](std::size_t at) {
    std::uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | std::uint8_t(bytes[at + i]);
    return w;
  };
  EXPECT_EQ(bytes.substr(0, 4), "VLF1");
  EXPECT_EQ(word(4), 1u);
  EXPECT_EQ(word(8), std::uint32_t(corner.value().id));
  EXPECT_GT(corner.value().id, first.value().id);
  EXPECT_EQ(word(12), 0u);
  EXPECT_EQ((std::array<std::uint32_t, 5>{word(16), word(20), word(24), word(28), word(32)}),
            (std::array<std::uint32_t, 5>{W, H, W, H, 1}));
  EXPECT_EQ((std::array<std::uint32_t, 4>{word(36), word(40), word(44), word(48)}),
            (std::array<std::uint32_t, 4>{288, 160, 32, 40}));
  // The mark (230, 20, 20) is at the piece's bottom-right: luma 87, not the grey around it.
  EXPECT_EQ(std::uint8_t(bytes[52 + 39 * 32 + 31]), 87);
  EXPECT_NE(std::uint8_t(bytes[52]), 87);
  // The same planes as the piece converted on its own.
  std::string alone;
  const CapturedPicture marked = picture(W, H, {{W - 10, H - 10, 10, 10}});
  appendI420(marked.data, W, PixelOrder::Rgba, 288, 160, 32, 40, alone);
  EXPECT_EQ(bytes.substr(52), alone);

  // Unchanged: the header alone.
  Result<FrameUpdate> still = changes.next(capturer, 2560, 88, corner.value().id, PieceFormat::I420);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().kind, ChangeKind::Unchanged);
  EXPECT_TRUE(still.value().message.empty());
  const std::string header = streamMessageHeader(still.value());
  ASSERT_EQ(header.size(), 36u);
  EXPECT_EQ(header[4], 0);

  // A picture wider than the stream takes is shrunk and sent whole.
  FrameChanges shrinking;
  Result<FrameUpdate> shrunk = shrinking.next(capturer, 160, 88, 0, PieceFormat::I420);
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ(shrunk.value().pieces[0].region, (Region{0, 0, 160, 100}));
  EXPECT_EQ(shrunk.value().message.size(), 36 + 16 + i420Size(160, 100));
}

// Rows of noise: no two rows alike, so a shift can only be found where
// rows really moved. Row k of the "document" is the same wherever it shows.
std::vector<std::uint8_t> noiseRows(std::uint32_t w, std::uint32_t rows, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * rows * 4);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Rows [from, from + h) of a document w pixels wide.
CapturedPicture documentAt(const std::vector<std::uint8_t>& document, std::uint32_t w, std::uint32_t from,
                           std::uint32_t h) {
  const std::size_t rowBytes = std::size_t{w} * 4;
  return makePicture(w, h, std::vector<std::uint8_t>(document.begin() + rowBytes * from,
                                                     document.begin() + rowBytes * (from + h)));
}

// What a holder of the old picture does with the changes: the moves in
// order, in place, then the regions copied from the new picture.
std::vector<std::uint8_t> rebuilt(std::vector<std::uint8_t> held, const CapturedPicture& now, const PictureChanges& c) {
  const std::size_t rowBytes = std::size_t{now.width} * 4;
  for (const Move& m : c.moves) {
    for (std::uint32_t k = 0; k < m.height; ++k) {
      const std::uint32_t j = m.toY > m.y ? m.height - 1 - k : k;
      std::memmove(held.data() + (m.toY + j) * rowBytes + m.toX * 4, held.data() + (m.y + j) * rowBytes + m.x * 4,
                   std::size_t{m.width} * 4);
    }
  }
  for (const Region& r : c.regions) {
    for (std::uint32_t j = r.y; j < r.y + r.height; ++j)
      std::memcpy(held.data() + j * rowBytes + r.x * 4, now.data + j * rowBytes + r.x * 4, std::size_t{r.width} * 4);
  }
  return held;
}

TEST(TileComparerTest, AWindowScrolledAmongStillContentMovesTheTilesInsideIt) {
  constexpr std::uint32_t W = 256, H = 200;
  const std::vector<std::uint8_t> background = noiseRows(W, H, 1);
  const std::vector<std::uint8_t> text = noiseRows(W, 400, 2);
  // The window's columns 41..200 and rows 30..169 show the text from `line` on.
  const auto screen = [&](std::uint32_t line, bool pointer) {
    std::vector<std::uint8_t> bytes = background;
    for (std::uint32_t y = 30; y < 170; ++y)
      std::memcpy(bytes.data() + (y * W + 41) * 4, text.data() + ((line + y - 30) * W + 41) * 4, 160 * 4);
    if (pointer) {
      for (std::uint32_t y = 90; y < 102; ++y) std::memset(bytes.data() + (y * W + 100) * 4, 0xEE, 12 * 4);
    }
    return makePicture(W, H, std::move(bytes));
  };
  struct Case {
    const char* label;
    bool pointer;
    std::vector<Move> moves;
  };
  const Case cases[] = {
      // Up by 8: the tiles wholly inside the window whose rows 8 below are
      // inside it too; the tiles its edges cut through are regions.
      {"the window alone", false, {{64, 40, 128, 128, 64, 32}}},
      // A pointer drawn at rows 90..101 in both pictures is in one and not in
      // the other at rows 82..101: its two tiles are sent, the rest moves
      // around them, top first.
      {"a pointer drawn over it",
       true,
       {{64, 40, 128, 32, 64, 32}, {64, 72, 32, 64, 64, 64}, {128, 72, 64, 64, 128, 64}, {64, 136, 128, 32, 64, 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TileComparer comparer;
    const CapturedPicture before = screen(0, c.pointer);
    comparer.compare(before);
    const CapturedPicture after = screen(8, c.pointer);
    const PictureChanges changes = comparer.compare(after, true);
    ASSERT_EQ(changes.kind, ChangeKind::Regions);
    EXPECT_EQ(changes.moves, c.moves);
    const std::vector<std::uint8_t> held(before.data, before.data + before.size);
    EXPECT_TRUE(rebuilt(held, after, changes) == std::vector<std::uint8_t>(after.data, after.data + after.size));
    // Without looking for moves, the same change is its regions, as before.
    TileComparer plain;
    plain.compare(before);
    EXPECT_TRUE(plain.compare(after).moves.empty());
  }
}

TEST(FrameChangesTest, AScrolledScreenIsSentAsAMoveAndTheRowsItUncovers) {
  constexpr std::uint32_t W = 320, H = 256;
  const std::vector<std::uint8_t> document = noiseRows(W, 600, 3);
  struct Case {
    const char* label;
    std::uint32_t from, to;
    PieceFormat format;
    ChangeKind kind;
    std::vector<Move> moves;
    std::vector<Region> pieces;
  };
  const Case cases[] = {
      // The last tile row has no rows below it to come from: it is sent.
      {"up by one line", 64, 80, PieceFormat::I420, ChangeKind::Regions, {{0, 16, W, 224, 0, 0}}, {{0, 224, W, 32}}},
      {"down by two lines", 64, 32, PieceFormat::I420, ChangeKind::Regions, {{0, 0, W, 224, 0, 32}}, {{0, 0, W, 32}}},
      // An odd shift would split the chroma rows: the whole frame instead.
      {"up by an odd number of rows", 64, 79, PieceFormat::I420, ChangeKind::Whole, {}, {{0, 0, W, H}}},
      {"a page away", 0, 300, PieceFormat::I420, ChangeKind::Whole, {}, {{0, 0, W, H}}},
      // JPEG pieces have no holder of planes to move within.
      {"in JPEG", 64, 80, PieceFormat::Jpeg, ChangeKind::Whole, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FrameChanges changes;
    FakeScreenCapturer capturer({showing(documentAt(document, W, c.from, H))});
    Result<FrameUpdate> first = changes.next(capturer, 2560, 88, 0, c.format);
    ASSERT_TRUE(first.ok());
    capturer.monitors = {showing(documentAt(document, W, c.to, H))};
    Result<FrameUpdate> update = changes.next(capturer, 2560, 88, first.value().id, c.format);
    ASSERT_TRUE(update.ok());
    EXPECT_EQ(update.value().kind, c.kind);
    EXPECT_EQ(update.value().moves, c.moves);
    std::vector<Region> pieces;
    for (const FramePiece& p : update.value().pieces) pieces.push_back(p.region);
    EXPECT_EQ(pieces, c.pieces);
    if (c.moves.empty()) continue;

    // The page's side, from the message alone: the planes held, the moves
    // in place, then the pieces, give the new screen's planes exactly.
    const std::string& m = update.value().message;
    const auto word = [&](std::size_t at) {
      std::uint32_t w = 0;
      for (int i = 3; i >= 0; --i) w = (w << 8) | std::uint8_t(m[at + i]);
      return w;
    };
    ASSERT_EQ(word(4), 3u);
    const std::uint32_t count = word(32);
    std::size_t at = 36 + 16 * std::size_t{count};
    const std::uint32_t moveCount = word(at);
    ASSERT_EQ(moveCount, c.moves.size());
    std::string planes;
    appendI420(documentAt(document, W, c.from, H).data, W, PixelOrder::Rgba, 0, 0, W, H, planes);
    const auto plane = [&](int k) -> std::pair<std::size_t, std::uint32_t> {  // offset, stride
      return k == 0 ? std::pair{std::size_t{0}, W}
                    : std::pair{std::size_t{W} * H + (k - 1) * std::size_t{W / 2} * (H / 2), W / 2};
    };
    for (std::uint32_t i = 0; i < moveCount; ++i) {
      const std::size_t e = at + 4 + 24 * std::size_t{i};
      for (int k = 0; k < 3; ++k) {
        const auto [base, stride] = plane(k);
        const std::uint32_t d = k == 0 ? 1 : 2;
        const std::uint32_t x = word(e) / d, y = word(e + 4) / d, w = word(e + 8) / d, h = word(e + 12) / d;
        const std::uint32_t tx = word(e + 16) / d, ty = word(e + 20) / d;
        for (std::uint32_t r = 0; r < h; ++r) {
          const std::uint32_t j = ty > y ? h - 1 - r : r;
          std::memmove(planes.data() + base + std::size_t{ty + j} * stride + tx,
                       planes.data() + base + std::size_t{y + j} * stride + x, w);
        }
      }
    }
    std::size_t from = at + 4 + 24 * std::size_t{moveCount};
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t px = word(36 + 16 * i), py = word(40 + 16 * i), pw = word(44 + 16 * i), ph = word(48 + 16 * i);
      for (int k = 0; k < 3; ++k) {
        const auto [base, stride] = plane(k);
        const std::uint32_t d = k == 0 ? 1 : 2, w = (pw + d - 1) / d, h = (ph + d - 1) / d;
        for (std::uint32_t r = 0; r < h; ++r, from += w)
          std::memcpy(planes.data() + base + std::size_t{py / d + r} * stride + px / d, m.data() + from, w);
      }
    }
    EXPECT_EQ(from, m.size());
    std::string expected;
    appendI420(documentAt(document, W, c.to, H).data, W, PixelOrder::Rgba, 0, 0, W, H, expected);
    EXPECT_TRUE(planes == expected);
  }
}

}  // namespace
}  // namespace velanto::capture
