/*
 * Stands in for real input injection by turning each request into a line of text in a shared call
 * log. The synthesizer hands out sessions that append to its log, and most session calls go
 * through one recording step, which can also return a failure set on the synthesizer. A session
 * remembers the keys it holds down, so that ending it logs which ones had to be let go.
 */
#include "fakes/fake_input_synthesizer.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "input/utf8.h"

namespace velanto::fakes {
namespace {

using platform::Direction;
using platform::MouseButton;
using platform::NamedKey;
using platform::ScrollAxis;

const char* nameOf(NamedKey k) {
  // Indexed by the enumerator's numeric value, so the order must match NamedKey: value 0 reads
  // "Alt".
  static const char* const names[] = {
      "Alt", "Backspace", "Control", "Delete", "Down", "End", "Escape", "F1",  "F2",     "F3",
      "F4",  "F5",        "F6",      "F7",     "F8",   "F9",  "F10",    "F11", "F12",    "Home",
      "Left", "Meta",     "PageDown", "PageUp", "Return", "Right", "Shift", "Space", "Tab", "Up",
  };
  return names[static_cast<int>(k)];
}

const char* nameOf(Direction d) {
  switch (d) {
    case Direction::Press: return "press";
    case Direction::Release: return "release";
    case Direction::Click: return "click";
  }
  return "?";
}

const char* nameOf(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "left";
    case MouseButton::Middle: return "middle";
    case MouseButton::Right: return "right";
  }
  return "?";
}

class FakeInputSession final : public platform::InputSession {
 public:
  FakeInputSession(std::shared_ptr<std::vector<std::string>> calls, FakeInputSynthesizer& owner)
      : calls_(std::move(calls)), owner_(owner) {}
  // Ending a session by destruction logs the same lines as an explicit release().
  ~FakeInputSession() override { release(); }

  Result<void> moveTo(std::int32_t x, std::int32_t y) override {
    return note("move(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  Result<void> button(MouseButton b, Direction d) override {
    return note(std::string("button(") + nameOf(b) + "," + nameOf(d) + ")");
  }
  Result<void> scroll(std::int32_t n, ScrollAxis axis) override {
    return note("scroll(" + std::to_string(n) + "," + (axis == ScrollAxis::Vertical ? "vertical" : "horizontal") +
                ")");
  }
  Result<void> key(platform::Key k, Direction d) override {
    // Recorded before held_ changes, so a press that fails is not held and gets no auto-release
    // line. A click leaves held_ alone.
    Result<void> r = note("key(" + describe(k) + "," + nameOf(d) + ")");
    if (!r.ok()) return r;
    if (d == Direction::Press) {
      held_.push_back(k);
    } else if (d == Direction::Release) {
      auto it = std::find(held_.begin(), held_.end(), k);
      if (it != held_.end()) held_.erase(it);
    }
    return r;
  }
  // Leaves no line in the log, whether it passes or fails.
  Result<void> checkText(std::span<const platform::Key> keys) override {
    for (const platform::Key& k : keys)
      if (owner_.untypeable && k == platform::Key{*owner_.untypeable}) return fail("sin " + describe(k) + " en el teclado");
    return {};
  }
  Result<void> typeText(std::span<const platform::Key> keys) override {
    std::string text;
    for (const platform::Key& k : keys) {
      if (k == platform::Key{U'\0'}) {
        // Skips note(), so failOn is neither tested nor used up, and the text gathered so far is
        // not logged.
        calls_->push_back("type(<NUL>)");
        return fail("El texto contiene un carácter NUL");
      }
      if (k == platform::Key{NamedKey::Tab}) {
        text += '\t';
      } else if (k == platform::Key{NamedKey::Return}) {
        text += '\n';
      } else if (const auto* c = std::get_if<char32_t>(&k.value)) {
        text += input::encodeUtf8(*c);
      } else {
        // Other named keys stay visible inside the text: a, Escape, b gives "type(a<Escape>b)".
        text += '<';
        text += describe(k);
        text += '>';
      }
    }
    return note("type(" + text + ")");
  }
  void release() override {
    // Keeps an explicit release followed by the destructor from logging twice.
    if (released_) return;
    released_ = true;
    calls_->push_back("release");
    for (const platform::Key& k : held_) calls_->push_back("auto-release(" + describe(k) + ")");
    held_.clear();
  }

 private:
  Result<void> note(std::string record) {
    // A prefix match: failOn "key(" hits the first key call of whatever key. Tested before the
    // record is moved away.
    bool failing = owner_.failOn && record.rfind(*owner_.failOn, 0) == 0;
    calls_->push_back(std::move(record));
    if (failing) {
      // One failure per setting; the failed call is still in the log.
      owner_.failOn.reset();
      return fail(owner_.failureText);
    }
    return {};
  }

  std::shared_ptr<std::vector<std::string>> calls_;
  // A plain reference, so the synthesizer must outlive its sessions.
  FakeInputSynthesizer& owner_;
  std::vector<platform::Key> held_;
  bool released_ = false;
};

}  // namespace

std::string describe(const platform::Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key.value)) return nameOf(*named);
  char buf[16];
  // At least four hex digits: 'a' gives "U+0061".
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(std::get<char32_t>(key.value)));
  return buf;
}

Result<std::unique_ptr<platform::InputSession>> FakeInputSynthesizer::create() {
  calls_->push_back("create");
  // Unlike failOn, this stays set, so later calls fail too.
  if (createFailure) return fail(*createFailure);
  return std::unique_ptr<platform::InputSession>(std::make_unique<FakeInputSession>(calls_, *this));
}

}  // namespace velanto::fakes
