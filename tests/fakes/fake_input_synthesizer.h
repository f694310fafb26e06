#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_synthesis.h"

namespace velanto::fakes {

// Readable names for the facility's values, as they appear in calls().
std::string describe(const platform::Key& key);

// An input-synthesis facility that records every call of every instance it
// creates, in order, into one shared log:
//   "create"
//   "move(x,y)"
//   "button(left|middle|right,press|release|click)"
//   "scroll(n,vertical|horizontal)"
//   "key(<Name>|U+XXXX,press|release|click)"   e.g. key(Control,press), key(U+00E9,click)
//   "type(<text>)"                              the keys as UTF-8, Tab and Return as tab and line feed
//   "release"                                   the instance was released
//   "auto-release(<key>)"                       a held key released by release(), in press order
class FakeInputSynthesizer final : public platform::InputSynthesizer {
 public:
  Result<std::unique_ptr<platform::InputSession>> create() override;

  // create() fails with this description when set.
  std::optional<std::string> createFailure;
  // The first call whose record starts with this prefix fails with failureText
  // (the call is still recorded); e.g. "key(Shift,press" or "scroll(".
  std::optional<std::string> failOn;
  std::string failureText = "fallo simulado";
  // checkText refuses a text holding this character, as a desktop whose
  // layout lacks it does (nothing is recorded for the check itself).
  std::optional<char32_t> untypeable;

  const std::vector<std::string>& calls() const { return *calls_; }
  void clearCalls() { calls_->clear(); }

 private:
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace velanto::fakes
