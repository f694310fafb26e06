/*
 * Turns pointer, button, wheel and key requests into XTest events on a display connection that the
 * session owns. A key is first resolved to a keycode: a named key through its keysym, a character
 * through the current layout, and what neither can supply through a spare keycode whose mapping is
 * changed for a while. Pressed keys stay in held_ and lent keycodes in remaps_ until release()
 * undoes both, in that order. Calling prepareText before typeText moves the lending ahead of the
 * first character, as far as the spare keycodes suffice.
 */
#include "platform/x11/x11_input_synthesizer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11/x_error_trap.h"

namespace velanto::platform::x11 {

unsigned long keysymFor(NamedKey key) {
  switch (key) {
    case NamedKey::Alt: return XK_Alt_L;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Down: return XK_Down;
    case NamedKey::End: return XK_End;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::F1: return XK_F1;
    case NamedKey::F2: return XK_F2;
    case NamedKey::F3: return XK_F3;
    case NamedKey::F4: return XK_F4;
    case NamedKey::F5: return XK_F5;
    case NamedKey::F6: return XK_F6;
    case NamedKey::F7: return XK_F7;
    case NamedKey::F8: return XK_F8;
    case NamedKey::F9: return XK_F9;
    case NamedKey::F10: return XK_F10;
    case NamedKey::F11: return XK_F11;
    case NamedKey::F12: return XK_F12;
    case NamedKey::Home: return XK_Home;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Meta: return XK_Super_L;
    case NamedKey::PageDown: return XK_Next;
    case NamedKey::PageUp: return XK_Prior;
    case NamedKey::Return: return XK_Return;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Space: return XK_space;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Up: return XK_Up;
  }
  // Reached by a value that matches no case above.
  return NoSymbol;
}

namespace {

// Adding a code point to this gives its Unicode keysym: U+4E2D becomes 0x01004E2D.
constexpr KeySym kUnicodeKeysymBase = 0x01000000;

// What pressing one key means on the wire.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;  // the Shift level of the key
};

// Accepts both spellings a layout may use: for U+00E9 either 0x010000E9 or plain 0xE9. Other
// legacy keysyms, such as the Cyrillic ones, do not match, so those characters go on to a spare
// keycode.
bool keysymIsCharacter(KeySym ks, char32_t c) {
  if (ks == kUnicodeKeysymBase + c) return true;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return ks == c;  // Latin-1 keysyms are the code points
  return c == 0x20AC && ks == XK_EuroSign;
}

class X11InputSession final : public InputSession {
 public:
  X11InputSession(Display* display, std::chrono::milliseconds grace) : d_(display), grace_(grace) {}
  ~X11InputSession() override {
    // Must come before the connection closes, since lifting keys and restoring mappings still send
    // requests on it.
    release();
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    XCloseDisplay(d_);
  }

  Result<void> moveTo(std::int32_t x, std::int32_t y) override {
    // The request carries 16-bit coordinates: saturate rather than wrap.
    auto clamp16 = [](std::int32_t v) {
      // For example 40000 becomes 32767, where plain narrowing would give -25536.
      return std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
    };
    XErrorTrap trap(d_);
    // Screen -1 means the one the pointer is on. The last argument of the XTest calls is a delay,
    // and CurrentTime is 0, so events go out without one.
    XTestFakeMotionEvent(d_, -1, clamp16(x), clamp16(y), CurrentTime);
    return check(trap, "mover el puntero");
  }

  Result<void> button(MouseButton b, Direction direction) override {
    const unsigned number = b == MouseButton::Left ? 1 : (b == MouseButton::Middle ? 2 : 3);
    XErrorTrap trap(d_);
    // A direction that is neither Press nor Release passes both tests and gives a full click.
    if (direction != Direction::Release) XTestFakeButtonEvent(d_, number, True, CurrentTime);
    if (direction != Direction::Press) XTestFakeButtonEvent(d_, number, False, CurrentTime);
    return check(trap, "pulsar el botón");
  }

  Result<void> scroll(std::int32_t notches, ScrollAxis axis) override {
    // Wheel notches are clicks of buttons 4/5 (up/down) and 6/7 (left/right).
    unsigned number;
    if (axis == ScrollAxis::Vertical) {
      number = notches > 0 ? 5 : 4;
    } else {
      number = notches > 0 ? 7 : 6;
    }
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::int64_t count = notches < 0 ? -static_cast<std::int64_t>(notches) : notches;
    XErrorTrap trap(d_);
    for (std::int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(d_, number, True, CurrentTime);
      XTestFakeButtonEvent(d_, number, False, CurrentTime);
    }
    return check(trap, "desplazar la rueda");
  }

  Result<void> key(Key key, Direction direction) override {
    // Resolved again on release: a character that was lent a keycode at the press is found in
    // remaps_ and gets the same one.
    Result<Stroke> stroke = strokeFor(key);
    if (!stroke.ok()) return fail(stroke.error());
    XErrorTrap trap(d_);
    if (direction != Direction::Release) press(stroke.value(), key);
    if (direction != Direction::Press) liftKey(stroke.value(), key);
    return check(trap, "pulsar la tecla");
  }

  Result<void> typeText(std::span<const Key> keys) override {
    XErrorTrap trap(d_);
    // Asked once for the whole text: a Shift added in the loop is let go before the next
    // character, so the loop itself leaves no modifier down.
    const bool plain = modifiersAtRest();
    for (const Key& k : keys) {
      Result<Stroke> stroke = std::holds_alternative<NamedKey>(k.value) ? strokeFor(k)
                                                                        : typedStroke(std::get<char32_t>(k.value), plain);
      // Characters before this one have already been sent; a failure stops the text but does not
      // take them back.
      if (!stroke.ok()) return fail(stroke.error());
      const bool addShift = stroke.value().shift && !shiftHeld();
      if (addShift) XTestFakeKeyEvent(d_, shiftCode(), True, CurrentTime);
      XTestFakeKeyEvent(d_, stroke.value().code, True, CurrentTime);
      XTestFakeKeyEvent(d_, stroke.value().code, False, CurrentTime);
      if (addShift) XTestFakeKeyEvent(d_, shiftCode(), False, CurrentTime);
    }
    return check(trap, "escribir el texto");
  }

  // Lends a spare keycode to every character that will need one; giving
  // lent keycodes back (and the pause before it) happens here rather than
  // in the middle of typing.
  Result<void> prepareText(std::span<const Key> keys) override {
    XErrorTrap trap(d_);
    for (const Key& k : keys) {
      if (!std::holds_alternative<char32_t>(k.value)) continue;
      // The stroke itself is dropped; what counts is the entry left in remaps_, which typeText
      // then finds. A text with more distinct characters than spare keycodes makes this call give
      // earlier ones back, and typeText lends them anew.
      if (Result<Stroke> s = typedStroke(std::get<char32_t>(k.value), modifiersAtRest()); !s.ok()) return fail(s.error());
    }
    return check(trap, "preparar el texto");
  }

  // Can be called repeatedly: with held_ and remaps_ empty it sends nothing and does not sleep.
  // Keys are lifted first, so that no key is still down when its keycode loses its mapping.
  void release() override {
    {
      XErrorTrap trap(d_);
      for (const Held& h : held_) {
        XTestFakeKeyEvent(d_, h.stroke.code, False, CurrentTime);
        if (h.shift) XTestFakeKeyEvent(d_, shiftCode(), False, CurrentTime);
      }
      held_.clear();
    }
    restoreRemaps();
  }

 private:
  struct Held {
    Key key;
    Stroke stroke;
    bool shift;  // Shift was pressed for it and is to be let go with it
  };
  struct Remap {
    KeyCode code;
    // 0 when the keycode was lent to a named key rather than a character.
    char32_t character;
    std::vector<KeySym> original;
  };

  Result<void> check(XErrorTrap& trap, const char* what) {
    if (!trap.failed()) return {};
    return fail(std::string("XTest no pudo ") + what + ": " + trap.message());
  }

  KeyCode shiftCode() {
    if (shift_ == 0) shift_ = XKeysymToKeycode(d_, XK_Shift_L);
    return shift_;
  }

  // Knows only the Shift this session put down, either as a key of its own or added for a
  // character; a Shift held on a physical keyboard does not show here.
  bool shiftHeld() const {
    return std::any_of(held_.begin(), held_.end(), [](const Held& h) {
      return h.shift || h.key == Key{NamedKey::Shift};
    });
  }

  void press(const Stroke& s, const Key& key) {
    // Shift goes down before the key, and the entry remembers who added it: pressing 'A' and then
    // 'B' sends a single Shift, recorded with 'A'.
    const bool addShift = s.shift && !shiftHeld();
    if (addShift) XTestFakeKeyEvent(d_, shiftCode(), True, CurrentTime);
    XTestFakeKeyEvent(d_, s.code, True, CurrentTime);
    held_.push_back({key, s, addShift});
  }

  void liftKey(const Stroke& s, const Key& key) {
    XTestFakeKeyEvent(d_, s.code, False, CurrentTime);
    // The release above is sent even when no entry matches, so a key this session never pressed
    // can still be lifted.
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
    if (it != held_.end()) {
      if (it->shift) XTestFakeKeyEvent(d_, shiftCode(), False, CurrentTime);
      held_.erase(it);
    }
  }

  Result<Stroke> strokeFor(const Key& key) {
    if (const auto* named = std::get_if<NamedKey>(&key.value)) {
      const KeySym ks = keysymFor(*named);
      const KeyCode code = XKeysymToKeycode(d_, ks);
      // A named key is sent without Shift, whatever modifiers are held.
      if (code != 0) return Stroke{code, false};
      return remappedKeysym(ks, 0, false);
    }
    const char32_t c = std::get<char32_t>(key.value);
    // Unlike typing, this ignores modifiers in effect, so that Control held with 'c' reaches the
    // layout's own key and works as a shortcut.
    if (std::optional<Stroke> s = onLayout(c)) return *s;
    return remapped(c, false);
  }

  // The key and Shift level that give the character in the current group
  // of the current layout, if any.
  std::optional<Stroke> onLayout(char32_t c) {
    if (xkb_ == nullptr) {
      // Map and group are read at the first lookup and kept for the session; a later layout change
      // is not picked up.
      xkb_ = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      XkbStateRec state{};
      if (XkbGetState(d_, XkbUseCoreKbd, &state) == Success) group_ = state.group;
    }
    if (xkb_ == nullptr) return std::nullopt;
    std::optional<Stroke> shifted;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      const int groups = XkbKeyNumGroups(xkb_, kc);
      if (groups == 0) continue;
      // A key with fewer groups than the current one falls back to its first: in group 1, a key
      // with a single group is read at group 0.
      const int g = group_ < groups ? group_ : 0;
      const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, g);
      for (int level = 0; level < type->num_levels && level < 2; ++level) {
        if (!keysymIsCharacter(XkbKeySymEntry(xkb_, kc, level, g), c)) continue;
        // An unshifted key wins at once, while a shifted match is only remembered, so a later key
        // that needs no Shift is still preferred.
        if (level == 0) return Stroke{static_cast<KeyCode>(kc), false};
        for (int e = 0; e < type->map_count; ++e) {
          const XkbKTMapEntryRec& entry = type->map[e];
          // Level 1 is accepted only if Shift alone selects it; a level reached by another
          // modifier or a combination is passed over.
          if (entry.active && entry.level == level && entry.mods.mask == ShiftMask && !shifted) {
            shifted = Stroke{static_cast<KeyCode>(kc), true};
          }
        }
      }
    }
    return shifted;
  }

  // Whether no modifier that changes what a key types (Shift, Lock, AltGr
  // and the like; Num Lock aside) is in effect right now.
  bool modifiersAtRest() {
    XkbStateRec state{};
    // Failure counts as "not at rest", which sends typing through a lent keycode, where levels do
    // not matter.
    if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return false;
    // Num Lock alone (0x10) leaves 0 and passes; with Caps Lock as well, 0x12 leaves 0x02 and does
    // not.
    return (state.mods & ~Mod2Mask) == 0;
  }

  // A character to type: by its own key (with Shift if that is its level)
  // when the layout has one and no modifier is in the way; otherwise by a
  // lent keycode. Keys of the layout change no mapping, so typing ordinary
  // text does not make every X client reload its keymap at every character.
  Result<Stroke> typedStroke(char32_t c, bool modifiersAtRest) {
    if (modifiersAtRest) {
      if (std::optional<Stroke> s = onLayout(c)) return *s;
    }
    return remapped(c, /*mayFlush=*/true);
  }

  Result<Stroke> remapped(char32_t c, bool mayFlush) {
    for (const Remap& r : remaps_) {
      // Entries for named keys carry character 0, so 0 must never count as a match.
      if (r.character == c && c != 0) return Stroke{r.code, false};
    }
    return remappedKeysym(kUnicodeKeysymBase + c, c, mayFlush);
  }

  // Gives a spare keycode the keysym on every level, so that no modifier
  // changes what it types.
  Result<Stroke> remappedKeysym(KeySym ks, char32_t c, bool mayFlush) {
    if (!sparesKnown_) findSpares();
    // Giving keycodes back refills spares_, hence the second test. It is ruled out while a held
    // key uses a lent keycode, whose meaning would change under it, and for single key presses,
    // which would otherwise wait out the grace time.
    if (spares_.empty() && mayFlush && heldRemaps() == 0) restoreRemaps();
    if (spares_.empty()) return fail("no queda ninguna tecla libre para el carácter");
    const KeyCode code = spares_.back();
    spares_.pop_back();
    int per = 0;
    KeySym* old = XGetKeyboardMapping(d_, code, 1, &per);
    // Copied before the change below, as restoreRemaps has no other source for the old mapping.
    Remap remap{code, c, std::vector<KeySym>(old, old + per)};
    if (old != nullptr) XFree(old);
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d_, code, 2, syms, 1);
    remaps_.push_back(std::move(remap));
    return Stroke{code, false};
  }

  std::size_t heldRemaps() const {
    return std::count_if(held_.begin(), held_.end(), [&](const Held& h) {
      return std::any_of(remaps_.begin(), remaps_.end(), [&](const Remap& r) { return r.code == h.stroke.code; });
    });
  }

  void findSpares() {
    // Set before the query, so a failed one is not repeated and later requests find no spares.
    sparesKnown_ = true;
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(d_, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (map == nullptr) return;
    for (int kc = maxCode; kc >= minCode; --kc) {
      // The table holds per keysyms for each keycode: with minCode 8 and per 7, keycode 10 starts
      // at index 14.
      const KeySym* syms = map + static_cast<std::size_t>(kc - minCode) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        // Walking down and inserting in front leaves the list ascending, so pop_back lends the
        // highest keycode first.
        spares_.insert(spares_.begin(), static_cast<KeyCode>(kc));
      }
    }
    XFree(map);
  }

  void restoreRemaps() {
    if (remaps_.empty()) return;
    // Makes sure the server has handled every event sent so far before the grace time starts.
    XSync(d_, False);
    // Clients translate the key events they have not read yet with the
    // mapping of the moment they read them.
    std::this_thread::sleep_for(grace_);
    XErrorTrap trap(d_);
    for (Remap& r : remaps_) {
      // An empty list means the old mapping could not be read; the keycode had no symbols when
      // chosen, so one NoSymbol stands for it.
      if (r.original.empty()) r.original.push_back(NoSymbol);
      XChangeKeyboardMapping(d_, r.code, static_cast<int>(r.original.size()), r.original.data(), 1);
      spares_.push_back(r.code);
    }
    remaps_.clear();
  }

  Display* d_;
  std::chrono::milliseconds grace_;
  std::vector<Held> held_;
  std::vector<Remap> remaps_;
  std::vector<KeyCode> spares_;
  bool sparesKnown_ = false;
  KeyCode shift_ = 0;
  XkbDescPtr xkb_ = nullptr;
  int group_ = 0;

 public:
  // A copy would close the same connection and free the same map twice.
  X11InputSession(const X11InputSession&) = delete;
  X11InputSession& operator=(const X11InputSession&) = delete;
};

}  // namespace

Result<std::unique_ptr<InputSession>> X11InputSynthesizer::create() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return fail("no se pudo abrir la pantalla X");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return fail("la extensión XTEST no está disponible");
  }
  // From here on the session owns the connection and closes it.
  return std::unique_ptr<InputSession>(std::make_unique<X11InputSession>(d, remapGrace_));
}

}  // namespace velanto::platform::x11
