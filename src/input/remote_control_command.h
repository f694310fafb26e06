/*
 * Defines the remote commands as plain structs joined in one variant, with a decoder that fills
 * them from JSON. The structs check nothing themselves.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velanto::input {

struct MouseMove {
  double x = 0, y = 0;
  bool normalized = false;
};
struct MouseClick {
  double x = 0, y = 0;
  // The name as it was sent, not yet resolved to a button; any string can be here.
  std::string button;
  // Read from the JSON member `double`, a name C++ reserves.
  bool isDouble = false;
  bool normalized = false;
};
struct MouseDown {
  double x = 0, y = 0;
  std::string button;
  bool normalized = false;
};
struct MouseUp {
  double x = 0, y = 0;
  std::string button;
  bool normalized = false;
};
struct MouseScroll {
  std::int32_t dx = 0, dy = 0;
};
struct KeyCombo {
  std::vector<std::string> keys;
};
struct KeyEvent {
  std::string key;
  // Free text at this stage, kept as it was sent.
  std::string state;
};
struct TypeText {
  std::string text;
  bool sensitive = false;
};

using RemoteControlCommand =
    std::variant<MouseMove, MouseClick, MouseDown, MouseUp, MouseScroll, KeyCombo, KeyEvent, TypeText>;

// Decodes the `command` argument; the failure text is the decoder's reason.
Result<RemoteControlCommand> decodeRemoteControlCommand(const nlohmann::json& value);

}  // namespace velanto::input
