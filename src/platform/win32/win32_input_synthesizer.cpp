#include "platform/win32/win32_input_synthesizer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/win32_support.h"

namespace velanto::platform::win32 {
namespace {

WORD virtualKeyOf(NamedKey key) {
  switch (key) {
    case NamedKey::Alt: return VK_MENU;
    case NamedKey::Backspace: return VK_BACK;
    case NamedKey::Control: return VK_CONTROL;
    case NamedKey::Delete: return VK_DELETE;
    case NamedKey::Down: return VK_DOWN;
    case NamedKey::End: return VK_END;
    case NamedKey::Escape: return VK_ESCAPE;
    case NamedKey::F1: return VK_F1;
    case NamedKey::F2: return VK_F2;
    case NamedKey::F3: return VK_F3;
    case NamedKey::F4: return VK_F4;
    case NamedKey::F5: return VK_F5;
    case NamedKey::F6: return VK_F6;
    case NamedKey::F7: return VK_F7;
    case NamedKey::F8: return VK_F8;
    case NamedKey::F9: return VK_F9;
    case NamedKey::F10: return VK_F10;
    case NamedKey::F11: return VK_F11;
    case NamedKey::F12: return VK_F12;
    case NamedKey::Home: return VK_HOME;
    case NamedKey::Left: return VK_LEFT;
    case NamedKey::Meta: return VK_LWIN;
    case NamedKey::PageDown: return VK_NEXT;
    case NamedKey::PageUp: return VK_PRIOR;
    case NamedKey::Return: return VK_RETURN;
    case NamedKey::Right: return VK_RIGHT;
    case NamedKey::Shift: return VK_SHIFT;
    case NamedKey::Space: return VK_SPACE;
    case NamedKey::Tab: return VK_TAB;
    case NamedKey::Up: return VK_UP;
  }
  return 0;
}

// Keys of the navigation block and the Windows key sit on the extended part
// of the keyboard; without the flag an application reading scan codes would
// take the arrows for the numeric keypad.
bool isExtended(WORD vk) {
  switch (vk) {
    case VK_DELETE: case VK_INSERT: case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_LWIN: case VK_RWIN:
    case VK_RCONTROL: case VK_RMENU: case VK_DIVIDE: case VK_NUMLOCK: case VK_APPS:
      return true;
    default:
      return false;
  }
}

INPUT virtualKeyEvent(WORD vk, bool up, HKL layout) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout));
  input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (isExtended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return input;
}

INPUT unicodeEvent(wchar_t unit, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wScan = unit;
  input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return input;
}

// UTF-16 units of one code point: one, or a surrogate pair beyond the BMP.
std::vector<wchar_t> utf16Units(char32_t c) {
  if (c < 0x10000) return {static_cast<wchar_t>(c)};
  const char32_t v = c - 0x10000;
  return {static_cast<wchar_t>(0xD800 + (v >> 10)), static_cast<wchar_t>(0xDC00 + (v & 0x3FF))};
}

HKL foregroundLayout() {
  HWND foreground = GetForegroundWindow();
  const DWORD thread = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
  return GetKeyboardLayout(thread);  // 0: the calling thread's layout
}

Result<void> send(std::vector<INPUT>& events) {
  if (events.empty()) return {};
  if (events.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("Demasiados eventos de entrada");
  }
  SetLastError(0);
  const UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  if (sent != events.size()) return fail(lastErrorText("SendInput"));
  return {};
}

// How a key turns into events: a virtual key with the modifiers the layout
// asks for, or Unicode character units.
struct Stroke {
  WORD vk = 0;
  bool shift = false, control = false, alt = false;
  std::vector<wchar_t> units;  // non-empty: a Unicode character event
};

Stroke strokeFor(const Key& key, HKL layout) {
  Stroke stroke;
  if (const auto* named = std::get_if<NamedKey>(&key.value)) {
    stroke.vk = virtualKeyOf(*named);
    return stroke;
  }
  const char32_t c = std::get<char32_t>(key.value);
  if (c == U'\t') { stroke.vk = VK_TAB; return stroke; }
  if (c == U'\n') { stroke.vk = VK_RETURN; return stroke; }
  if (c < 0x10000) {
    const SHORT scan = VkKeyScanExW(static_cast<WCHAR>(c), layout);
    const BYTE vk = LOBYTE(scan);
    const BYTE state = HIBYTE(scan);
    // -1 in either byte: the layout has no key for the character. States with
    // bits beyond Shift, Ctrl and Alt (Hankaku and the like) cannot be pressed
    // from here, so those characters go as Unicode too.
    if (scan != -1 && vk != 0xFF && state != 0xFF && (state & ~0x07) == 0) {
      stroke.vk = vk;
      stroke.shift = (state & 1) != 0;
      stroke.control = (state & 2) != 0;
      stroke.alt = (state & 4) != 0;
      return stroke;
    }
  }
  stroke.units = utf16Units(c);
  return stroke;
}

class Win32InputSession final : public InputSession {
 public:
  ~Win32InputSession() override { release(); }

  Result<void> moveTo(std::int32_t x, std::int32_t y) override {
    ScopedPhysicalPixels physical;
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0) return fail("No hay escritorio virtual para mover el puntero");
    std::vector<INPUT> events(1);
    events[0].type = INPUT_MOUSE;
    events[0].mi.dx = normalise(x, left, width);
    events[0].mi.dy = normalise(y, top, height);
    events[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    return send(events);
  }

  Result<void> button(MouseButton which, Direction direction) override {
    DWORD down = MOUSEEVENTF_LEFTDOWN, up = MOUSEEVENTF_LEFTUP;
    if (which == MouseButton::Middle) { down = MOUSEEVENTF_MIDDLEDOWN; up = MOUSEEVENTF_MIDDLEUP; }
    if (which == MouseButton::Right) { down = MOUSEEVENTF_RIGHTDOWN; up = MOUSEEVENTF_RIGHTUP; }
    std::vector<INPUT> events;
    if (direction != Direction::Release) events.push_back(mouseEvent(down, 0));
    if (direction != Direction::Press) events.push_back(mouseEvent(up, 0));
    return send(events);
  }

  Result<void> scroll(std::int32_t notches, ScrollAxis axis) override {
    // One event per notch, as a physical wheel sends them: some applications
    // scroll one step per message whatever its delta.
    const bool vertical = axis == ScrollAxis::Vertical;
    // Towards the user is a negative wheel delta; to the right is positive.
    const int step = (vertical ? -1 : 1) * (notches > 0 ? WHEEL_DELTA : -WHEEL_DELTA);
    const DWORD flag = vertical ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL;
    std::uint32_t remaining = notches < 0 ? 0u - static_cast<std::uint32_t>(notches) : static_cast<std::uint32_t>(notches);
    constexpr std::uint32_t kBatch = 256;  // bounded memory whatever n is
    while (remaining > 0) {
      const std::uint32_t count = std::min(remaining, kBatch);
      std::vector<INPUT> events(count, mouseEvent(flag, static_cast<DWORD>(step)));
      if (auto sent = send(events); !sent) return sent;
      remaining -= count;
    }
    return {};
  }

  Result<void> key(Key key, Direction direction) override {
    const HKL layout = foregroundLayout();
    const Stroke stroke = strokeFor(key, layout);
    std::vector<INPUT> events;
    if (direction == Direction::Release) {
      auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
      if (held != held_.end()) {
        events = held->release;
        held_.erase(held);
      } else {
        events = releaseEvents(stroke, layout);
      }
      return send(events);
    }

    // Modifiers the layout needs for the character, unless this instance
    // already holds them (a combination's Shift must stay down after it).
    std::vector<WORD> modifiers;
    if (stroke.shift && !holds(NamedKey::Shift)) modifiers.push_back(VK_SHIFT);
    if (stroke.control && !holds(NamedKey::Control)) modifiers.push_back(VK_CONTROL);
    if (stroke.alt && !holds(NamedKey::Alt)) modifiers.push_back(VK_MENU);
    for (WORD vk : modifiers) events.push_back(virtualKeyEvent(vk, false, layout));
    if (stroke.units.empty()) {
      events.push_back(virtualKeyEvent(stroke.vk, false, layout));
    } else {
      for (wchar_t unit : stroke.units) events.push_back(unicodeEvent(unit, false));
    }
    if (direction == Direction::Click) {
      auto up = releaseEvents(stroke, layout);
      events.insert(events.end(), up.begin(), up.end());
    }
    for (auto vk = modifiers.rbegin(); vk != modifiers.rend(); ++vk) events.push_back(virtualKeyEvent(*vk, true, layout));
    if (auto sent = send(events); !sent) return sent;
    if (direction == Direction::Press) held_.push_back(Held{key, releaseEvents(stroke, layout)});
    return {};
  }

  Result<void> typeText(std::span<const Key> keys) override {
    const HKL layout = foregroundLayout();
    std::vector<INPUT> events;
    events.reserve(keys.size() * 2);
    // Every event is made before any is sent: a key that cannot be typed
    // types nothing.
    for (const Key& key : keys) {
      if (const auto* named = std::get_if<NamedKey>(&key.value)) {
        const WORD vk = virtualKeyOf(*named);
        events.push_back(virtualKeyEvent(vk, false, layout));
        events.push_back(virtualKeyEvent(vk, true, layout));
        continue;
      }
      const char32_t c = std::get<char32_t>(key.value);
      if (c == 0) return fail("El texto contiene un carácter nulo");
      for (wchar_t unit : utf16Units(c)) {
        events.push_back(unicodeEvent(unit, false));
        events.push_back(unicodeEvent(unit, true));
      }
    }
    return send(events);
  }

  void release() override {
    // In press order; a failure cannot be reported from here and the next
    // key is still released.
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) send(h.release);
  }

 private:
  struct Held {
    Key key;
    std::vector<INPUT> release;
  };

  bool holds(NamedKey named) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.key == Key{named}; });
  }

  static std::vector<INPUT> releaseEvents(const Stroke& stroke, HKL layout) {
    std::vector<INPUT> events;
    if (stroke.units.empty()) {
      events.push_back(virtualKeyEvent(stroke.vk, true, layout));
    } else {
      for (wchar_t unit : stroke.units) events.push_back(unicodeEvent(unit, true));
    }
    return events;
  }

  static INPUT mouseEvent(DWORD flags, DWORD data) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    input.mi.mouseData = data;
    return input;
  }

  // Absolute positions are 0..65535 across the virtual desktop. Rounding up
  // lands on the intended pixel whether the system maps back by truncation or
  // by rounding; beyond the desktop the pointer stops at its edge, as the
  // system would stop it.
  static LONG normalise(std::int32_t value, int origin, int extent) {
    const std::int64_t offset = static_cast<std::int64_t>(value) - origin;
    std::int64_t n = (offset * 65536 + extent - 1) / extent;
    if (offset < 0) n = 0;
    return static_cast<LONG>(std::clamp<std::int64_t>(n, 0, 65535));
  }

  std::vector<Held> held_;
};

}  // namespace

Win32InputSynthesizer::Win32InputSynthesizer() { ensureProcessDpiAware(); }

Result<std::unique_ptr<InputSession>> Win32InputSynthesizer::create() {
  return std::unique_ptr<InputSession>(std::make_unique<Win32InputSession>());
}

}  // namespace velanto::platform::win32
