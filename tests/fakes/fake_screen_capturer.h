#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace velanto::fakes {

// What one fake monitor answers. Every query can be made to fail on its own.
struct FakeMonitorSetup {
  Result<bool> primary = false;
  Result<std::uint32_t> width = std::uint32_t{1920};
  Result<std::uint32_t> height = std::uint32_t{1080};
  Result<std::int32_t> left = std::int32_t{0};
  Result<std::int32_t> top = std::int32_t{0};
  // The picture that capture() hands out; empty means "make a solid picture
  // of width x height" (or fail when width/height cannot be read).
  std::optional<Result<platform::CapturedPicture>> picture;
  // What takeDamage() answers (noted as "takeDamage(i)").
  platform::Damage damage;
  // What pointer() answers.
  std::optional<platform::PointerImage> pointer;
  // Whether captureArea reads a part of `picture` (noted as
  // "captureArea(i) x,y wxh"); otherwise the monitor is read whole only.
  bool readsAreas = false;
};

// A screen-capture facility whose monitors are plain data. Every call made to
// it, or to a monitor it listed, is appended to calls() in order:
//   "list", "isPrimary(i)", "width(i)", "height(i)", "left(i)", "top(i)",
//   "capture(i)", "captureArea(i) ..."  (i = the monitor's index in the listing).
class FakeScreenCapturer final : public platform::ScreenCapturer {
 public:
  FakeScreenCapturer() = default;
  explicit FakeScreenCapturer(std::vector<FakeMonitorSetup> monitors) : monitors(std::move(monitors)) {}

  Result<platform::MonitorList> listMonitors() override;

  // The monitors of every listing that has no scripted answer.
  std::vector<FakeMonitorSetup> monitors;
  // Scripted answers for the next listings, one per call, taken in order:
  // a Failure fails that listing, a list replaces `monitors` for it.
  std::deque<Result<std::vector<FakeMonitorSetup>>> scriptedListings;

  const std::vector<std::string>& calls() const { return *calls_; }
  int listings() const;
  int captures() const;
  void clearCalls() { calls_->clear(); }

 private:
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

// A captured picture that owns its bytes.
platform::CapturedPicture makePicture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                                      platform::PixelOrder order = platform::PixelOrder::Rgba);
// width x height of one colour (r, g, b, a), in RGBA order.
platform::CapturedPicture makeSolidPicture(std::uint32_t width, std::uint32_t height, std::uint8_t r = 40,
                                           std::uint8_t g = 120, std::uint8_t b = 200, std::uint8_t a = 255);

}  // namespace velanto::fakes
