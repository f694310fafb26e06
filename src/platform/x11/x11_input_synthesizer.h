#pragma once

#include "platform/input_synthesis.h"

namespace velanto::platform::x11 {

// Input through XTest on the default display.
class X11InputSynthesizer final : public InputSynthesizer {
 public:
  Result<std::unique_ptr<InputSession>> create() override;
};

}  // namespace velanto::platform::x11
