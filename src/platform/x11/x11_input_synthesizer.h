#pragma once

#include <chrono>

#include "platform/input_synthesis.h"

namespace velanto::platform::x11 {

// Input through XTest on the default display.
//
// A character the current layout has no key for is typed through a spare
// keycode (one with no symbols) temporarily given the character's Unicode
// keysym. X clients look keysyms up when they read the key event, not when
// it is sent, so the spare keycodes keep their character for `remapGrace`
// after the last event before they are given back their (empty) mapping, at
// the latest when the instance is released.
class X11InputSynthesizer final : public InputSynthesizer {
 public:
  explicit X11InputSynthesizer(std::chrono::milliseconds remapGrace = std::chrono::milliseconds(100))
      : remapGrace_(remapGrace) {}
  Result<std::unique_ptr<InputSession>> create() override;

 private:
  std::chrono::milliseconds remapGrace_;
};

// The X keysym of a key of the remote key table (the Windows logo key is Super_L).
unsigned long keysymFor(NamedKey key);

}  // namespace velanto::platform::x11
