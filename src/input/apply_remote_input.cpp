#include "input/apply_remote_input.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "input/key_names.h"
#include "input/pointer_mapping.h"

namespace velanto::input {
namespace {

using platform::Direction;
using platform::InputSession;
using platform::ScrollAxis;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Result<void> pointerThen(platform::ScreenCapturer& capturer, InputSession& session, double x, double y,
                         bool normalized, const std::string& button, Direction direction, int times) {
  const PixelPosition at = mapPointerPosition(capturer, x, y, normalized);
  const platform::MouseButton b = resolveButton(button);
  if (Result<void> r = session.moveTo(at.x, at.y); !r.ok()) return r;
  for (int i = 0; i < times; ++i) {
    if (Result<void> r = session.button(b, direction); !r.ok()) return r;
  }
  return {};
}

Result<void> keyCombo(InputSession& session, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::vector<platform::Key> keys;
  for (const std::string& name : names) {
    if (std::optional<platform::Key> k = resolveKeyName(name)) keys.push_back(*k);
  }
  if (keys.empty()) return fail("Combinación de teclas no soportada");
  const std::size_t last = keys.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    // On failure the keys already down are let go when the instance is released.
    if (Result<void> r = session.key(keys[i], Direction::Press); !r.ok()) return r;
  }
  if (Result<void> r = session.key(keys[last], Direction::Click); !r.ok()) return r;
  for (std::size_t i = last; i-- > 0;) {
    if (Result<void> r = session.key(keys[i], Direction::Release); !r.ok()) return r;
  }
  return {};
}

Result<void> apply(platform::ScreenCapturer& capturer, InputSession& session, const RemoteControlCommand& command) {
  return std::visit(
      Overloaded{
          [&](const MouseMove& m) -> Result<void> {
            const PixelPosition at = mapPointerPosition(capturer, m.x, m.y, m.normalized);
            return session.moveTo(at.x, at.y);
          },
          [&](const MouseClick& m) {
            return pointerThen(capturer, session, m.x, m.y, m.normalized, m.button, Direction::Click,
                               m.isDouble ? 2 : 1);
          },
          [&](const MouseDown& m) {
            return pointerThen(capturer, session, m.x, m.y, m.normalized, m.button, Direction::Press, 1);
          },
          [&](const MouseUp& m) {
            return pointerThen(capturer, session, m.x, m.y, m.normalized, m.button, Direction::Release, 1);
          },
          [&](const MouseScroll& s) -> Result<void> {
            if (s.dy != 0) {
              if (Result<void> r = session.scroll(std::clamp(s.dy, -20, 20), ScrollAxis::Vertical); !r.ok()) return r;
            }
            if (s.dx != 0) return session.scroll(std::clamp(s.dx, -20, 20), ScrollAxis::Horizontal);
            return {};
          },
          [&](const KeyCombo& k) { return keyCombo(session, k.keys); },
          [&](const KeyEvent& k) -> Result<void> {
            std::optional<platform::Key> key = resolveKeyName(k.key);
            if (!key) return fail("Tecla no soportada");
            return session.key(*key, k.state == "down" ? Direction::Press : Direction::Release);
          },
          [&](const TypeText& t) -> Result<void> {
            if (t.text.empty()) return {};
            return session.typeText(t.text);
          },
      },
      command);
}

}  // namespace

Result<void> applyRemoteInput(platform::ScreenCapturer& capturer, platform::InputSynthesizer& synthesizer,
                              const RemoteControlCommand& command) {
  Result<std::unique_ptr<InputSession>> created = synthesizer.create();
  if (!created.ok()) return fail("No se pudo inicializar input: " + created.error());
  InputSession& session = *created.value();
  Result<void> outcome = apply(capturer, session, command);
  session.release();
  return outcome;
}

}  // namespace velanto::input
