#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "input/apply_remote_input.h"
#include "input/remote_control_command.h"
#include "input/utf8.h"
#include "platform/x11/x11_input_synthesizer.h"
#include "platform/x11/x11_screen_capturer.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"

namespace velanto {
namespace {

using x11test::ScopedLayout;
using x11test::ScopedMonitors;
using x11test::TestDisplay;
using x11test::TestWindow;
using namespace std::chrono_literals;

// One event as the test window saw it; key events are translated when they
// are read, with the keyboard mapping of that moment.
struct Seen {
  int type = 0;
  unsigned detail = 0;  // button number or keycode
  unsigned state = 0;
  int x = 0, y = 0;
  KeySym keysym = NoSymbol;
  char32_t character = 0;
};

char32_t characterOf(KeySym ks) {
  if (ks >= 0x01000000 && ks <= 0x0110FFFF) return static_cast<char32_t>(ks - 0x01000000);
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
  if (ks == XK_EuroSign) return U'€';
  if (ks == XK_Tab) return U'\t';
  if (ks == XK_Return) return U'\n';
  return 0;
}

// Keysyms are read from the server the moment the event is read, the way a
// prompt client sees them (Xlib's own cache refreshes lazily and would make
// the check depend on its bookkeeping rather than on the server's mapping).
Seen record(Display* d, const XEvent& e) {
  Seen s;
  s.type = e.type;
  if (e.type == KeyPress || e.type == KeyRelease) {
    s.detail = e.xkey.keycode;
    s.state = e.xkey.state;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
    if (syms != nullptr) {
      const bool shifted = (e.xkey.state & ShiftMask) != 0 && per > 1 && syms[1] != NoSymbol;
      s.keysym = shifted ? syms[1] : syms[0];
      XFree(syms);
    }
    s.character = characterOf(s.keysym);
  } else if (e.type == ButtonPress || e.type == ButtonRelease) {
    s.detail = e.xbutton.button;
    s.state = e.xbutton.state;
    s.x = e.xbutton.x_root;
    s.y = e.xbutton.y_root;
  }
  return s;
}

struct Outcome {
  Result<void> result;
  std::vector<Seen> events;  // key and button events only

  std::u32string typed() const {
    std::u32string out;
    for (const Seen& s : events) {
      if (s.type == KeyPress && s.character != 0) out.push_back(s.character);
    }
    return out;
  }
  std::vector<std::pair<int, unsigned>> buttons() const {
    std::vector<std::pair<int, unsigned>> out;
    for (const Seen& s : events) {
      if (s.type == ButtonPress || s.type == ButtonRelease) out.emplace_back(s.type, s.detail);
    }
    return out;
  }
};

// Applies one command on a worker thread while the window reads its events,
// as a real client would. Once the command has returned, the test sends its
// window a marker through the server: events reach a client in the order the
// server made them, so everything the command caused arrives before it.
Outcome applyAndWatch(Display* d, TestWindow& window, const std::string& json) {
  window.drain();
  Result<input::RemoteControlCommand> command = input::decodeRemoteControlCommand(nlohmann::json::parse(json));
  EXPECT_TRUE(command.ok()) << json;
  if (!command.ok()) return {fail("undecodable"), {}};
  std::atomic<bool> finished{false};
  Result<void> result;
  std::thread worker([&] {
    platform::x11::X11ScreenCapturer capturer;
    // A lent keycode keeps its character this long after the last event; the
    // default is shorter, this leaves room for a loaded test machine.
    platform::x11::X11InputSynthesizer input(std::chrono::milliseconds(400));
    result = input::applyRemoteInput(capturer, input, command.value());
    finished = true;
  });
  const Atom marker = XInternAtom(d, "VELANTO_TEST_MARKER", False);
  bool markerSent = false;
  bool markerSeen = false;
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!markerSeen && std::chrono::steady_clock::now() < deadline) {
    if (finished && !markerSent) {
      XEvent mark{};
      mark.xclient.type = ClientMessage;
      mark.xclient.window = window.id();
      mark.xclient.message_type = marker;
      mark.xclient.format = 32;
      XSendEvent(d, window.id(), False, NoEventMask, &mark);
      XFlush(d);
      markerSent = true;
    }
    window.pump(
        [&](const XEvent& e) {
          if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease) {
            out.events.push_back(record(d, e));
          }
          markerSeen = markerSeen || (e.type == ClientMessage && e.xclient.message_type == marker);
          return markerSeen;
        },
        2ms);
  }
  worker.join();
  EXPECT_TRUE(markerSeen) << "the window stopped receiving events";
  out.result = result;
  return out;
}

std::pair<int, int> pointer(Display* d) {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

bool anyKeyDown(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  return false;
}

// The keycodes that have no symbols at all.
std::vector<int> emptyKeycodes(Display* d) {
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  std::vector<int> out;
  for (int kc = minCode; kc <= maxCode; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(kc - minCode) * per + i] == NoSymbol;
    if (empty) out.push_back(kc);
  }
  XFree(map);
  return out;
}

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no X display (run the tests under scripts/xvfb.sh)";
    w_ = DisplayWidth(display_.get(), 0);
    h_ = DisplayHeight(display_.get(), 0);
    window_.emplace(display_.get(), 0, 0, w_, h_);
  }
  void TearDown() override { window_.reset(); }

  Outcome apply(const std::string& json) { return applyAndWatch(display_.get(), *window_, json); }

  TestDisplay display_;
  std::optional<TestWindow> window_;
  int w_ = 0, h_ = 0;
};

TEST_F(X11Input, PointerMovesLandWhereTheServerPutsThePointer) {
  struct Case {
    const char* command;
    int x, y;
  };
  const Case cases[] = {
      {R"({"type": "mouse_move", "x": 100, "y": 200})", 100, 200},
      {R"({"type": "mouse_move", "x": 10.5, "y": 20.4})", 11, 20},
      {R"({"type": "mouse_move", "x": 0.5, "y": 0.5, "normalized": true})", w_ / 2, h_ / 2},
      {R"({"type": "mouse_move", "x": 0.25, "y": -3, "normalized": true})", w_ / 4, 0},
  };
  for (const Case& c : cases) {
    Outcome o = apply(c.command);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(pointer(display_.get()), std::make_pair(c.x, c.y)) << c.command;
  }
  // Far outside the screen: the pointer stops at the edge instead of wrapping round.
  ASSERT_TRUE(apply(R"({"type": "mouse_move", "x": 100000, "y": 100000})").result.ok());
  EXPECT_EQ(pointer(display_.get()), std::make_pair(w_ - 1, h_ - 1));
}

TEST_F(X11Input, PointerPositionsFollowThePrimaryMonitor) {
  const std::string half = std::to_string(w_ / 2) + "x" + std::to_string(h_);
  ScopedMonitors monitors({{"velanto-left", half + "+0+0"}, {"*velanto-right", half + "+" + std::to_string(w_ / 2) + "+0"}});
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(apply(R"({"type": "mouse_move", "x": 10, "y": 20})").result.ok());
  EXPECT_EQ(pointer(display_.get()), std::make_pair(w_ / 2 + 10, 20));
  ASSERT_TRUE(apply(R"({"type": "mouse_move", "x": 0.5, "y": 0.5, "normalized": true})").result.ok());
  EXPECT_EQ(pointer(display_.get()), std::make_pair(w_ / 2 + w_ / 4, h_ / 2));
}

TEST_F(X11Input, ClicksAndWheelArriveAsButtonEvents) {
  using B = std::vector<std::pair<int, unsigned>>;
  struct Case {
    const char* command;
    B buttons;
  };
  const Case cases[] = {
      {R"({"type": "mouse_click", "x": 50, "y": 60, "button": "left"})", {{ButtonPress, 1}, {ButtonRelease, 1}}},
      {R"({"type": "mouse_click", "x": 50, "y": 60, "button": "RIGHT", "double": true})",
       {{ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 3}, {ButtonRelease, 3}}},
      {R"({"type": "mouse_down", "x": 70, "y": 80, "button": "middle"})", {{ButtonPress, 2}}},
      {R"({"type": "mouse_up", "x": 90, "y": 80, "button": "middle"})", {{ButtonRelease, 2}}},
      {R"({"type": "mouse_scroll", "dx": 0, "dy": 2})", {{ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 5}, {ButtonRelease, 5}}},
      {R"({"type": "mouse_scroll", "dx": 0, "dy": -1})", {{ButtonPress, 4}, {ButtonRelease, 4}}},
      {R"({"type": "mouse_scroll", "dx": 1, "dy": 1})", {{ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 7}, {ButtonRelease, 7}}},
      {R"({"type": "mouse_scroll", "dx": -1, "dy": 0})", {{ButtonPress, 6}, {ButtonRelease, 6}}},
  };
  for (const Case& c : cases) {
    Outcome o = apply(c.command);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.buttons(), c.buttons) << c.command;
  }
  Outcome click = apply(R"({"type": "mouse_click", "x": 321, "y": 123, "button": "left"})");
  ASSERT_FALSE(click.events.empty());
  EXPECT_EQ(click.events[0].x, 321);
  EXPECT_EQ(click.events[0].y, 123);
}

TEST_F(X11Input, KeyCombosPressInOrderAndReleaseInReverse) {
  Outcome o = apply(R"({"type": "key_combo", "keys": ["ctrl", "shift", "esc"]})");
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  std::vector<std::pair<int, KeySym>> keys;
  for (const Seen& s : o.events) keys.emplace_back(s.type, s.keysym);
  // Keysyms are looked up with each event's own modifier state.
  ASSERT_EQ(o.events.size(), 6u);
  EXPECT_EQ(o.events[0].type, KeyPress);
  EXPECT_EQ(o.events[0].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(o.events[1].type, KeyPress);
  EXPECT_EQ(XkbKeycodeToKeysym(display_.get(), o.events[1].detail, 0, 0), static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(o.events[2].type, KeyPress);
  EXPECT_EQ(o.events[2].keysym, static_cast<KeySym>(XK_Escape));
  EXPECT_EQ(o.events[2].state & (ControlMask | ShiftMask), static_cast<unsigned>(ControlMask | ShiftMask));
  EXPECT_EQ(o.events[3].type, KeyRelease);
  EXPECT_EQ(o.events[3].detail, o.events[2].detail);
  EXPECT_EQ(o.events[4].type, KeyRelease);
  EXPECT_EQ(o.events[4].detail, o.events[1].detail);
  EXPECT_EQ(o.events[5].type, KeyRelease);
  EXPECT_EQ(o.events[5].detail, o.events[0].detail);
  EXPECT_FALSE(anyKeyDown(display_.get()));

  Outcome logo = apply(R"({"type": "key_combo", "keys": ["win"]})");
  ASSERT_TRUE(logo.result.ok());
  ASSERT_FALSE(logo.events.empty());
  EXPECT_EQ(logo.events[0].keysym, static_cast<KeySym>(XK_Super_L));
}

TEST_F(X11Input, HeldKeysAreReleasedBeforeTheCommandReturns) {
  for (const char* command : {R"({"type": "key_event", "key": "shift", "state": "down"})",
                              R"({"type": "key_event", "key": "F5", "state": "down"})",
                              R"({"type": "key_event", "key": "ñ", "state": "down"})"}) {
    Outcome o = apply(command);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    ASSERT_EQ(o.events.size(), 2u) << command;
    EXPECT_EQ(o.events[0].type, KeyPress);
    EXPECT_EQ(o.events[1].type, KeyRelease);
    EXPECT_EQ(o.events[1].detail, o.events[0].detail);
    EXPECT_FALSE(anyKeyDown(display_.get())) << command;
  }
  // Anything but "down" only releases; the server drops the release of a key
  // that is not down, so nothing at all arrives.
  Outcome up = apply(R"({"type": "key_event", "key": "F5", "state": "DOWN"})");
  ASSERT_TRUE(up.result.ok());
  EXPECT_TRUE(up.events.empty());
  EXPECT_FALSE(anyKeyDown(display_.get()));
}

// The layouts people use here, AltGr characters (€, @ on es and de),
// characters that are dead-key compositions on some layouts (ê, è on fr) and
// one outside the Basic Multilingual Plane.
TEST_F(X11Input, TextAndCharacterKeysArriveAsTheirCharactersOnCommonLayouts) {
  for (const char* layout : {"us", "es", "latam", "de", "fr"}) {
    SCOPED_TRACE(layout);
    ScopedLayout scoped(layout);
    ASSERT_TRUE(scoped.ok());
    XSync(display_.get(), False);

    const std::vector<int> spare = emptyKeycodes(display_.get());
    ASSERT_FALSE(spare.empty());
    Outcome text = apply(R"({"type": "type_text", "text": "hola\tmundo\n¿Qué? ñ€ 😀 ß @ è ê Ñ AZqwyz|~"})");
    ASSERT_TRUE(text.result.ok()) << text.result.error();
    EXPECT_EQ(text.typed(), U"hola\tmundo\n¿Qué? ñ€ 😀 ß @ è ê Ñ AZqwyz|~");
    // Every keycode lent to a character has its empty mapping back.
    EXPECT_EQ(emptyKeycodes(display_.get()), spare);

    struct Case {
      const char* key;
      char32_t expected;
    };
    for (const Case& c : {Case{"é", U'é'}, Case{"ñ", U'ñ'}, Case{"€", U'€'}, Case{"😀", U'😀'}, Case{"A", U'a'},
                          Case{"?", U'?'}, Case{"@", U'@'}, Case{"ê", U'ê'}, Case{"ß", U'ß'}, Case{"z", U'z'}}) {
      Outcome o = apply(std::string(R"({"type": "key_combo", "keys": [")") + c.key + "\"]}");
      ASSERT_TRUE(o.result.ok()) << c.key << ": " << o.result.error();
      EXPECT_EQ(o.typed(), std::u32string(1, c.expected)) << c.key;
      EXPECT_FALSE(anyKeyDown(display_.get())) << c.key;
      EXPECT_EQ(emptyKeycodes(display_.get()), spare) << c.key;
    }

    // Characters the layout has a key for go through that key.
    Outcome enye = apply(R"({"type": "key_event", "key": "ñ", "state": "down"})");
    ASSERT_FALSE(enye.events.empty());
    const bool onLayout = std::string(layout) == "es" || std::string(layout) == "latam";
    EXPECT_EQ(enye.events[0].detail == XKeysymToKeycode(display_.get(), XK_ntilde), onLayout);
    Outcome shifted = apply(R"({"type": "key_combo", "keys": ["?"]})");
    ASSERT_FALSE(shifted.events.empty());
    // '?' is on the Shift level of a key in both layouts: Shift goes down first.
    EXPECT_EQ(XkbKeycodeToKeysym(display_.get(), shifted.events[0].detail, 0, 0), static_cast<KeySym>(XK_Shift_L));
  }
}

TEST_F(X11Input, TextWithMoreDistinctCharactersThanSpareKeycodes) {
  // Every character goes through a lent keycode; a display has only a few
  // dozen to lend, so long texts reuse them.
  const std::vector<int> spare = emptyKeycodes(display_.get());
  std::string text;
  std::u32string expected;
  for (char32_t c = U'a'; c <= U'z'; ++c) expected.push_back(c);
  for (char32_t c = U'A'; c <= U'Z'; ++c) expected.push_back(c);
  expected += U"0123456789áéíóúñÑ€😀🎉";
  for (char32_t c : expected) text += input::encodeUtf8(c);
  ASSERT_LT(spare.size(), expected.size());
  Outcome o = apply(nlohmann::json{{"type", "type_text"}, {"text", text}}.dump());
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.typed(), expected);
  EXPECT_EQ(emptyKeycodes(display_.get()), spare);
}

// Text goes through the layout's own keys only while no modifier would
// change what they type: with Caps Lock on, a letter's key would give a
// capital, so letters go through lent keycodes that carry the exact character.
TEST_F(X11Input, TextAvoidsLayoutKeysWhileCapsLockIsOn) {
  ScopedLayout scoped("us");
  ASSERT_TRUE(scoped.ok());
  Display* d = display_.get();
  Outcome plain = apply(R"({"type": "type_text", "text": "aZ"})");
  ASSERT_TRUE(plain.result.ok()) << plain.result.error();
  ASSERT_FALSE(plain.events.empty());
  EXPECT_EQ(plain.events[0].detail, XKeysymToKeycode(d, XK_a));

  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(d, False);
  Outcome locked = apply(R"({"type": "type_text", "text": "aZ"})");
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
  ASSERT_TRUE(locked.result.ok()) << locked.result.error();
  EXPECT_EQ(locked.typed(), U"aZ");
  for (const Seen& e : locked.events) {
    EXPECT_NE(e.detail, XKeysymToKeycode(d, XK_a));
    EXPECT_NE(e.detail, XKeysymToKeycode(d, XK_z));
    EXPECT_NE(e.detail, XKeysymToKeycode(d, XK_Shift_L));
  }
}

TEST_F(X11Input, TextWithNulTypesNothing) {
  Outcome o = apply("{\"type\": \"type_text\", \"text\": \"ab\\u0000c\"}");
  EXPECT_FALSE(o.result.ok());
  EXPECT_TRUE(o.events.empty());
}

}  // namespace
}  // namespace velanto
