#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "input/pointer_mapping.h"
#include "input/remote_control_command.h"
#include "platform/input_synthesis.h"
#include "platform/screen_capture.h"

namespace velanto::input {

// What one command may ask. A bot typing a paragraph stays far below; a
// request beyond is refused as a whole, before anything is typed.
inline constexpr std::size_t kMaxTypedCharacters = 20000;
inline constexpr std::size_t kMaxComboKeys = 8;

// One command worked out before any event is sent: pointer positions mapped
// on the monitor capture would choose, key names resolved, text decoded and
// checked. Planning needs the screen but never the input facility.
struct PlannedPointer {
  PixelPosition at;
  platform::MouseButton button = platform::MouseButton::Left;
  platform::Direction direction = platform::Direction::Click;
  int times = 0;  // 0: only move
};
struct PlannedScroll {
  std::int32_t dx = 0, dy = 0;  // already limited
};
struct PlannedKeys {
  std::vector<platform::Key> keys;  // a combo: all but the last held around a click of the last
};
struct PlannedKey {
  platform::Key key;
  platform::Direction direction = platform::Direction::Press;
};
struct PlannedText {
  std::vector<platform::Key> keys;  // one a character, as typeText takes them
};
using InputPlan = std::variant<std::monostate, PlannedPointer, PlannedScroll, PlannedKeys, PlannedKey, PlannedText>;

Result<InputPlan> planRemoteInput(platform::ScreenCapturer& capturer, const RemoteControlCommand& command);

// Lets each stroke (one indivisible group of events: a click, a combo, one
// typed character) through, or answers false without running it once the
// session it was asked in is over.
using StrokeGate = std::function<bool(const std::function<void()>& stroke)>;

// Sends a plan with a fresh input instance, each stroke through `gate`. The
// first refused stroke ends the command with `refusal`; nothing after it is
// sent. Keys pressed by a stroke are let go inside that same stroke.
Result<void> performRemoteInput(platform::InputSynthesizer& synthesizer, const InputPlan& plan, const StrokeGate& gate,
                                const std::string& refusal);

// Plan and perform at once, every stroke let through.
Result<void> applyRemoteInput(platform::ScreenCapturer& capturer, platform::InputSynthesizer& synthesizer,
                              const RemoteControlCommand& command);

}  // namespace velanto::input
