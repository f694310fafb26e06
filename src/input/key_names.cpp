/*
 * Turns key names, button names and whole texts into the platform's key and button values, without
 * sending any event. A key name goes through ASCII lowering, then the table, then the UTF-8
 * decoder; a text goes straight to the decoder. Both end in characterKey, so a tab or line feed
 * gives the same key either way. Nothing is kept between calls.
 */
#include "input/key_names.h"

#include <array>
#include <utility>
#include <vector>

#include "input/utf8.h"

namespace velanto::input {
namespace {

using platform::NamedKey;

struct Entry {
  std::string_view name;
  NamedKey key;
};

// Names here must be in lower case: the lookup compares them with lowered input, so an entry such
// as "Esc" would never match. Several spellings may share one key.
constexpr std::array kTable = {
    Entry{"alt", NamedKey::Alt},          Entry{"option", NamedKey::Alt},
    Entry{"backspace", NamedKey::Backspace},
    Entry{"ctrl", NamedKey::Control},     Entry{"control", NamedKey::Control},
    Entry{"del", NamedKey::Delete},       Entry{"delete", NamedKey::Delete},
    Entry{"down", NamedKey::Down},        Entry{"downarrow", NamedKey::Down},    Entry{"arrowdown", NamedKey::Down},
    Entry{"end", NamedKey::End},
    Entry{"esc", NamedKey::Escape},       Entry{"escape", NamedKey::Escape},
    Entry{"f1", NamedKey::F1},            Entry{"f2", NamedKey::F2},             Entry{"f3", NamedKey::F3},
    Entry{"f4", NamedKey::F4},            Entry{"f5", NamedKey::F5},             Entry{"f6", NamedKey::F6},
    Entry{"f7", NamedKey::F7},            Entry{"f8", NamedKey::F8},             Entry{"f9", NamedKey::F9},
    Entry{"f10", NamedKey::F10},          Entry{"f11", NamedKey::F11},           Entry{"f12", NamedKey::F12},
    Entry{"home", NamedKey::Home},
    Entry{"left", NamedKey::Left},        Entry{"leftarrow", NamedKey::Left},    Entry{"arrowleft", NamedKey::Left},
    Entry{"meta", NamedKey::Meta},        Entry{"cmd", NamedKey::Meta},          Entry{"command", NamedKey::Meta},
    Entry{"win", NamedKey::Meta},         Entry{"super", NamedKey::Meta},
    Entry{"pagedown", NamedKey::PageDown},
    Entry{"pageup", NamedKey::PageUp},
    Entry{"enter", NamedKey::Return},     Entry{"return", NamedKey::Return},
    Entry{"right", NamedKey::Right},      Entry{"rightarrow", NamedKey::Right},  Entry{"arrowright", NamedKey::Right},
    Entry{"shift", NamedKey::Shift},
    Entry{"space", NamedKey::Space},
    Entry{"tab", NamedKey::Tab},
    Entry{"up", NamedKey::Up},            Entry{"uparrow", NamedKey::Up},        Entry{"arrowup", NamedKey::Up},
};

// Tab and line feed become named keys; any other code point, a carriage return included, stays a
// character.
platform::Key characterKey(char32_t c) {
  if (c == U'\t') return {NamedKey::Tab};
  if (c == U'\n') return {NamedKey::Return};
  return {c};
}

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so none falls in this range
    // and the text still decodes afterwards.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<platform::Key> resolveKeyName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lowered = lowerAscii(name);
  for (const Entry& e : kTable) {
    if (e.name == lowered) return platform::Key{e.key};
  }
  // The count that matters is code points, not bytes: "É" is two bytes but one character, so it
  // resolves with its case kept. "A" has become "a" by now, and "ab" does not resolve.
  Result<std::u32string> chars = decodeUtf8(lowered);
  if (!chars.ok() || chars.value().size() != 1) return std::nullopt;
  return characterKey(chars.value()[0]);
}

platform::MouseButton resolveButton(std::string_view name) {
  const std::string lowered = lowerAscii(name);
  if (lowered == "right") return platform::MouseButton::Right;
  if (lowered == "middle") return platform::MouseButton::Middle;
  return platform::MouseButton::Left;
}

Result<std::vector<platform::Key>> textToKeyEvents(std::string_view utf8) {
  Result<std::u32string> chars = decodeUtf8(utf8);
  if (!chars.ok()) return fail("El texto no es UTF-8 válido");
  std::vector<platform::Key> events;
  events.reserve(chars.value().size());
  for (char32_t c : chars.value()) {
    // Failing here drops the keys gathered so far, so the caller never gets the first part of a
    // text.
    if (c == 0) return fail("El texto contiene un carácter NUL");
    events.push_back(characterKey(c));
  }
  return events;
}

}  // namespace velanto::input
