/*
 * Carries out a remote command in two phases. planRemoteInput resolves coordinates, buttons, keys
 * and text into an InputPlan without touching the synthesizer, so a command that cannot be
 * resolved fails before an input session exists. performRemoteInput then creates a session and
 * sends the plan in strokes, each passed through the caller's gate, which may refuse it; one
 * outcome variable carries the result to the return. applyRemoteInput joins both phases with a
 * gate that lets every stroke through.
 */
#include "input/apply_remote_input.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "input/key_names.h"

namespace velanto::input {
namespace {

using platform::Direction;
using platform::InputSession;
using platform::ScrollAxis;

// Merges several lambdas into one overload set, so that std::visit picks the handler by the type
// the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

PlannedPointer pointer(platform::ScreenCapturer& capturer, double x, double y, bool normalized,
                       const std::string& button, Direction direction, int times) {
  return PlannedPointer{mapPointerPosition(capturer, x, y, normalized), resolveButton(button), direction, times};
}

// Holds every key but the last, clicks the last, then lets the held ones go in reverse: Ctrl,
// Shift, T gives press Ctrl, press Shift, click T, release Shift, release Ctrl. `keys` must not be
// empty, since size() - 1 would wrap; planRemoteInput ensures this by failing when no name
// resolves.
Result<void> keyCombo(InputSession& session, const std::vector<platform::Key>& keys) {
  const std::size_t last = keys.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    // On failure the keys already down are let go when the instance is released.
    if (Result<void> r = session.key(keys[i], Direction::Press); !r.ok()) return r;
  }
  if (Result<void> r = session.key(keys[last], Direction::Click); !r.ok()) return r;
  // The test comes before the decrement, so i runs from last - 1 down to 0, and a single key skips
  // the loop without wrapping.
  for (std::size_t i = last; i-- > 0;) {
    if (Result<void> r = session.key(keys[i], Direction::Release); !r.ok()) return r;
  }
  return {};
}

std::string tooLong() {
  return "Texto demasiado largo: se admiten como máximo " + std::to_string(kMaxTypedCharacters) +
         " caracteres por orden";
}

}  // namespace

Result<InputPlan> planRemoteInput(platform::ScreenCapturer& capturer, const RemoteControlCommand& command) {
  return std::visit(
      Overloaded{
          [&](const MouseMove& m) -> Result<InputPlan> {
            // With zero times the button loop does not run, so the button and direction given here
            // are never sent.
            return InputPlan{pointer(capturer, m.x, m.y, m.normalized, {}, Direction::Click, 0)};
          },
          [&](const MouseClick& m) -> Result<InputPlan> {
            return InputPlan{pointer(capturer, m.x, m.y, m.normalized, m.button, Direction::Click, m.isDouble ? 2 : 1)};
          },
          [&](const MouseDown& m) -> Result<InputPlan> {
            return InputPlan{pointer(capturer, m.x, m.y, m.normalized, m.button, Direction::Press, 1)};
          },
          [&](const MouseUp& m) -> Result<InputPlan> {
            return InputPlan{pointer(capturer, m.x, m.y, m.normalized, m.button, Direction::Release, 1)};
          },
          [&](const MouseScroll& s) -> Result<InputPlan> {
            return InputPlan{PlannedScroll{std::clamp(s.dx, -20, 20), std::clamp(s.dy, -20, 20)}};
          },
          [&](const KeyCombo& k) -> Result<InputPlan> {
            if (k.keys.size() > kMaxComboKeys) {
              return fail("Demasiadas teclas en la combinación: se admiten como máximo " +
                          std::to_string(kMaxComboKeys));
            }
            if (k.keys.empty()) return InputPlan{};
            PlannedKeys planned;
            for (const std::string& name : k.keys) {
              // Unknown names are dropped and the rest goes ahead: two names with one known shrink
              // to that single key. Only a combination with no known name fails.
              if (std::optional<platform::Key> key = resolveKeyName(name)) planned.keys.push_back(*key);
            }
            if (planned.keys.empty()) return fail("Combinación de teclas no soportada");
            return InputPlan{std::move(planned)};
          },
          [&](const KeyEvent& k) -> Result<InputPlan> {
            std::optional<platform::Key> key = resolveKeyName(k.key);
            if (!key) return fail("Tecla no soportada");
            // Any state other than "down" counts as a release.
            return InputPlan{PlannedKey{*key, k.state == "down" ? Direction::Press : Direction::Release}};
          },
          [&](const TypeText& t) -> Result<InputPlan> {
            if (t.text.empty()) return InputPlan{};
            // Bytes first: a huge text is refused before it is decoded.
            if (t.text.size() > kMaxTypedCharacters * 4) return fail(tooLong());
            // The whole text is checked before anything is typed: a NUL or
            // malformed UTF-8 anywhere types nothing.
            Result<std::vector<platform::Key>> keys = textToKeyEvents(t.text);
            if (!keys.ok()) return fail(keys.error());
            if (keys.value().size() > kMaxTypedCharacters) return fail(tooLong());
            return InputPlan{PlannedText{std::move(keys.value())}};
          },
      },
      command);
}

Result<void> performRemoteInput(platform::InputSynthesizer& synthesizer, const InputPlan& plan, const StrokeGate& gate,
                                const std::string& refusal) {
  // An empty plan succeeds without asking the gate, so empty text or an empty combination is no
  // error even once the session is over.
  if (std::holds_alternative<std::monostate>(plan)) return {};
  // Nothing is created for a command whose session is already over.
  if (!gate([] {})) return fail(refusal);
  Result<std::unique_ptr<InputSession>> created = synthesizer.create();
  if (!created.ok()) return fail("No se pudo inicializar input: " + created.error());
  InputSession& session = *created.value();

  Result<void> outcome;
  bool released = false;
  // Runs one stroke; false when the gate refused it (outcome then says so).
  auto stroke = [&](const std::function<Result<void>()>& body) {
    // A gate that returns true has run the body, so outcome holds the body's own result; otherwise
    // it is set to the refusal. Either failure yields false, which ends the typing loop.
    if (gate([&] { outcome = body(); })) return outcome.ok();
    outcome = fail(refusal);
    return false;
  };

  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const PlannedPointer& p) {
                   // The move and its button actions share one stroke, so the gate cannot refuse
                   // between them and split a double click.
                   stroke([&]() -> Result<void> {
                     if (Result<void> r = session.moveTo(p.at.x, p.at.y); !r.ok()) return r;
                     for (int i = 0; i < p.times; ++i) {
                       if (Result<void> r = session.button(p.button, p.direction); !r.ok()) return r;
                     }
                     return {};
                   });
                 },
                 [&](const PlannedScroll& s) {
                   stroke([&]() -> Result<void> {
                     // A zero axis is skipped; with both at zero nothing is scrolled and the
                     // stroke succeeds.
                     if (s.dy != 0) {
                       if (Result<void> r = session.scroll(s.dy, ScrollAxis::Vertical); !r.ok()) return r;
                     }
                     if (s.dx != 0) return session.scroll(s.dx, ScrollAxis::Horizontal);
                     return {};
                   });
                 },
                 // Keys never stay down between strokes: the release that lets
                 // them go belongs to the stroke that pressed them.
                 [&](const PlannedKeys& k) {
                   stroke([&] {
                     Result<void> r = keyCombo(session, k.keys);
                     // Runs whatever r holds, so keys pressed before a failing one are let go
                     // while still inside the gate.
                     session.release();
                     released = true;
                     return r;
                   });
                 },
                 [&](const PlannedKey& k) {
                   stroke([&] {
                     Result<void> r = session.key(k.key, k.direction);
                     session.release();
                     released = true;
                     return r;
                   });
                 },
                 [&](const PlannedText& t) {
                   // All or nothing: a text the desktop cannot type whole is
                   // refused before its first character.
                   if (Result<void> whole = session.checkText(t.keys); !whole.ok()) {
                     outcome = whole;
                     return;
                   }
                   for (const platform::Key& key : t.keys) {
                     // One character per stroke, so the gate is asked again each time: a refusal
                     // at the fourth of ten leaves three typed and the rest unsent.
                     const std::span<const platform::Key> character(&key, 1);
                     // Outside the stroke: a cut never waits for it.
                     if (Result<void> ready = session.prepareText(character); !ready.ok()) {
                       outcome = ready;
                       break;
                     }
                     if (!stroke([&] { return session.typeText(character); })) break;
                   }
                 },
             },
             plan);
  // Reached with the flag unset by pointer, scroll and text plans, even after a failure, and by
  // key plans whose stroke the gate refused.
  if (!released) session.release();
  return outcome;
}

Result<void> applyRemoteInput(platform::ScreenCapturer& capturer, platform::InputSynthesizer& synthesizer,
                              const RemoteControlCommand& command) {
  Result<InputPlan> plan = planRemoteInput(capturer, command);
  if (!plan.ok()) return fail(plan.error());
  // This gate runs each stroke and returns true, so the empty refusal text is never reported.
  return performRemoteInput(
      synthesizer, plan.value(),
      [](const std::function<void()>& stroke) {
        stroke();
        return true;
      },
      {});
}

}  // namespace velanto::input
