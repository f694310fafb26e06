#pragma once

#include <cstdint>
#include <memory>

namespace velanto::platform::portal {

// The keyboard layout the compositor types with, asked of the compositor
// itself (the keymap of its seat's keyboard); without one, the layout the
// XKB defaults name. The compositor drops a keysym that is on no key of the
// layout while its call reports success, so text is checked here first.
class LayoutKeys {
 public:
  static std::unique_ptr<LayoutKeys> load();
  virtual ~LayoutKeys() = default;
  // Whether some key at some level of the first layout gives `keysym`.
  virtual bool typeable(std::uint32_t keysym) const = 0;
};

// The keysym of a character (Latin-1 and the Unicode keysym range).
std::uint32_t keysymOfCharacter(char32_t c);

}  // namespace velanto::platform::portal
