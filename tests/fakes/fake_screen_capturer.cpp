#include "fakes/fake_screen_capturer.h"

#include <algorithm>

namespace velanto::fakes {
namespace {

class FakeMonitor final : public platform::Monitor {
 public:
  FakeMonitor(FakeMonitorSetup setup, int index, std::shared_ptr<std::vector<std::string>> calls)
      : setup_(std::move(setup)), index_(index), calls_(std::move(calls)) {}

  Result<bool> isPrimary() const override {
    note("isPrimary");
    return setup_.primary;
  }
  Result<std::uint32_t> width() const override {
    note("width");
    return setup_.width;
  }
  Result<std::uint32_t> height() const override {
    note("height");
    return setup_.height;
  }
  Result<std::int32_t> left() const override {
    note("left");
    return setup_.left;
  }
  Result<std::int32_t> top() const override {
    note("top");
    return setup_.top;
  }
  Result<platform::CapturedPicture> capture() const override {
    note("capture");
    if (setup_.picture) return *setup_.picture;
    if (!setup_.width.ok() || !setup_.height.ok()) return fail("no picture for this fake monitor");
    return makeSolidPicture(setup_.width.value(), setup_.height.value());
  }
  bool capturesAreas() const override { return setup_.readsAreas; }
  Result<platform::CapturedPicture> captureArea(const platform::PictureRect& area) const override {
    calls_->push_back("captureArea(" + std::to_string(index_) + ") " + std::to_string(area.x) + "," +
                      std::to_string(area.y) + " " + std::to_string(area.width) + "x" + std::to_string(area.height));
    if (!setup_.readsAreas || !setup_.picture || !setup_.picture->ok()) return fail("no part to read");
    const platform::CapturedPicture& whole = setup_.picture->value();
    if (area.x < 0 || area.y < 0 || area.x + area.width > whole.width || area.y + area.height > whole.height)
      return fail("the part lies outside the picture");
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < area.height; ++y) {
      const std::size_t at = (static_cast<std::size_t>(area.y) + y) * whole.width + static_cast<std::size_t>(area.x);
      const std::uint8_t* row = whole.data + at * 4;
      bytes.insert(bytes.end(), row, row + std::size_t{area.width} * 4);
    }
    return makePicture(area.width, area.height, std::move(bytes), whole.order);
  }
  platform::Damage takeDamage() const override {
    note("takeDamage");
    return setup_.damage;
  }
  std::optional<platform::PointerImage> pointer() const override { return setup_.pointer; }

 private:
  void note(const char* what) const { calls_->push_back(std::string(what) + "(" + std::to_string(index_) + ")"); }

  FakeMonitorSetup setup_;
  int index_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace

Result<platform::MonitorList> FakeScreenCapturer::listMonitors() {
  // Logged before an answer is chosen, so listings() counts failed listings too.
  calls_->push_back("list");
  // A copy: a scripted list replaces it for this call and leaves `monitors` as it was.
  std::vector<FakeMonitorSetup> setups = monitors;
  if (!scriptedListings.empty()) {
    Result<std::vector<FakeMonitorSetup>> next = std::move(scriptedListings.front());
    // Taken off the queue before the error check, so a scripted failure is used up and the next
    // call moves on.
    scriptedListings.pop_front();
    if (!next.ok()) return fail(next.error());
    setups = std::move(next).value();
  }
  platform::MonitorList list;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    list.push_back(std::make_unique<FakeMonitor>(setups[i], static_cast<int>(i), calls_));
  }
  return list;
}

int FakeScreenCapturer::listings() const {
  return static_cast<int>(std::count(calls_->begin(), calls_->end(), "list"));
}

int FakeScreenCapturer::captures() const {
  return static_cast<int>(
      std::count_if(calls_->begin(), calls_->end(), [](const std::string& c) { return c.rfind("capture(", 0) == 0; }));
}

platform::CapturedPicture makePicture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                                      platform::PixelOrder order) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  platform::CapturedPicture picture;
  picture.width = width;
  picture.height = height;
  picture.order = order;
  picture.data = owned->data();
  // The size is that of the bytes given, not width * height * 4; the two may differ.
  picture.size = owned->size();
  picture.owner = owned;
  return picture;
}

platform::CapturedPicture makeSolidPicture(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = r;
    bytes[i + 1] = g;
    bytes[i + 2] = b;
    bytes[i + 3] = a;
  }
  return makePicture(width, height, std::move(bytes));
}

}  // namespace velanto::fakes
