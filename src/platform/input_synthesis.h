#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "common/result.h"

namespace velanto::platform {

enum class MouseButton { Left, Middle, Right };
enum class Direction { Press, Release, Click };
enum class ScrollAxis { Vertical, Horizontal };

// The keys of the remote key table. Character keys are carried as code points.
enum class NamedKey {
  Alt, Backspace, Control, Delete, Down, End, Escape,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Home, Left, Meta, PageDown, PageUp, Return, Right, Shift, Space, Tab, Up,
};

struct Key {
  std::variant<NamedKey, char32_t> value;
  bool operator==(const Key&) const = default;
};

// One input-synthesis instance. Keys it pressed and did not release are
// released, in press order, by release() (and by the destructor as a backstop).
class InputSession {
 public:
  virtual ~InputSession() = default;
  virtual Result<void> moveTo(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> button(MouseButton button, Direction direction) = 0;
  // n wheel notches; positive vertical scrolls the content down, positive
  // horizontal scrolls right.
  virtual Result<void> scroll(std::int32_t notches, ScrollAxis axis) = 0;
  virtual Result<void> key(Key key, Direction direction) = 0;
  // Types text that the caller has decoded into keys: each character key as a
  // Unicode character event whatever the layout, a named key (Tab, Return for
  // tab and line feed) as its click. All or nothing: when one of them cannot
  // be typed, nothing is.
  virtual Result<void> typeText(std::span<const Key> keys) = 0;
  // Makes ready whatever typing `keys` will need that sends no input event
  // and may take a while (a keyboard mapping to change, a pause for clients
  // to catch up), so that typeText itself is quick. Optional.
  virtual Result<void> prepareText(std::span<const Key> /*keys*/) { return {}; }
  // Refuses, before anything is typed, a text that this instance cannot type
  // whole (a character the desktop's layout lacks where no key can be made
  // for it). Optional.
  virtual Result<void> checkText(std::span<const Key> /*keys*/) { return {}; }
  virtual void release() = 0;
};

class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  virtual Result<std::unique_ptr<InputSession>> create() = 0;
};

}  // namespace velanto::platform
