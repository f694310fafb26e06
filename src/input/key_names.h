#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/input_synthesis.h"

namespace velanto::input {

// A remote key name: ASCII letters lowered (nothing else changed, nothing
// trimmed), then the key table, else exactly one Unicode character as a
// character key (tab and line feed stand for Tab and Return). Anything else,
// the empty name included, does not resolve.
std::optional<platform::Key> resolveKeyName(std::string_view name);

// "right" and "middle" after lowering ASCII letters; anything else is left.
platform::MouseButton resolveButton(std::string_view name);

std::string lowerAscii(std::string_view text);

// The keys that typing a text makes, what the platform's typeText takes:
// every character as itself, except tab and line feed, which become the named
// keys Tab and Return. The whole text is converted before anything is sent,
// so a NUL (or malformed UTF-8) fails the text as a whole.
Result<std::vector<platform::Key>> textToKeyEvents(std::string_view utf8);

}  // namespace velanto::input
