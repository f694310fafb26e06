#pragma once

#include "platform/input_synthesis.h"

namespace velanto::platform::win32 {

// Input through SendInput. Pointer positions are absolute on the virtual
// desktop in physical pixels; keys of the table are their virtual keys;
// a character key is the key that the layout of the foreground window's
// thread has for it (VkKeyScanExW, with the shift state it reports), or a
// Unicode character event when the layout has none; text is typed as Unicode
// character events in one batch.
class Win32InputSynthesizer final : public InputSynthesizer {
 public:
  Win32InputSynthesizer();
  Result<std::unique_ptr<InputSession>> create() override;
};

}  // namespace velanto::platform::win32
