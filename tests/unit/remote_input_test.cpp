/*
 * Checks the path of a remote-control command from JSON to the input calls it causes. Decoding
 * yields a variant whose button, key and state names are still the sender's text; separate helpers
 * then turn those names into keys and buttons, and coordinates into desktop pixels. Applying runs
 * the command against a fake capturer, which supplies monitors, and a fake synthesizer, whose call
 * log is compared whole and in order, including the creation and release of its instance. The last
 * test splits applying into a planning step and a performing step, so that a gate can cut the
 * command between strokes. Failures travel as Result values, and their texts are compared too.
 */
#include "input/apply_remote_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fakes/fake_input_synthesizer.h"
#include "fakes/fake_screen_capturer.h"
#include "input/key_names.h"
#include "input/pointer_mapping.h"
#include "input/remote_control_command.h"

namespace velanto::input {
namespace {

using fakes::FakeInputSynthesizer;
using fakes::FakeMonitorSetup;
using fakes::FakeScreenCapturer;
using nlohmann::json;
using platform::Key;
using platform::NamedKey;
using Calls = std::vector<std::string>;

// Arguments run left, top, width, height. Plain numbers stand for readable geometry; the same
// fields can also hold a failure, which the unreadable-monitor test assigns by hand.
FakeMonitorSetup monitorAt(std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h, bool primary) {
  FakeMonitorSetup m;
  m.left = left;
  m.top = top;
  m.width = w;
  m.height = h;
  m.primary = primary;
  return m;
}

// --- decoding ---------------------------------------------------------------

TEST(RemoteCommandDecoding, AcceptsEveryVariantInAnyMemberOrder) {
  // A failed decode is recorded without ending the test, because a fatal assertion cannot be used
  // in a lambda that returns a value. The default command returned then holds the variant's first
  // alternative, so a std::get for another type throws and the test fails there as well.
  auto decode = [](const char* text) {
    Result<RemoteControlCommand> r = decodeRemoteControlCommand(json::parse(text));
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : RemoteControlCommand{};
  };
  // With "type" last, the decoder must find the variant before it reads members by position. The
  // integer 3 is accepted where a double is stored.
  auto move = std::get<MouseMove>(decode(R"({"x": 3, "y": 4.25, "type": "mouse_move"})"));
  EXPECT_EQ(move.x, 3.0);
  EXPECT_EQ(move.y, 4.25);
  EXPECT_FALSE(move.normalized);

  // The unknown member "foo" is skipped instead of refused, and "RIGHT" comes back exactly as
  // sent: case is folded later, when resolveButton reads it.
  auto click = std::get<MouseClick>(
      decode(R"({"normalized": true, "double": true, "button": "RIGHT", "type": "mouse_click", "y": 0.5, "x": 0.25, "foo": [1]})"));
  EXPECT_EQ(click.x, 0.25);
  EXPECT_EQ(click.y, 0.5);
  EXPECT_EQ(click.button, "RIGHT");
  EXPECT_TRUE(click.isDouble);
  EXPECT_TRUE(click.normalized);

  // Coordinates may be negative or written with an exponent, which the scroll deltas may not. An
  // empty button counts as present, so it passes here and resolves to the left button later.
  auto down = std::get<MouseDown>(decode(R"({"type": "mouse_down", "x": -1, "y": 1e3, "button": ""})"));
  EXPECT_EQ(down.y, 1000.0);
  EXPECT_EQ(down.button, "");
  auto up = std::get<MouseUp>(decode(R"({"type": "mouse_up", "x": 1, "y": 2, "button": "middle", "normalized": false})"));
  EXPECT_EQ(up.button, "middle");

  // Both ends of the 32-bit range decode unchanged; one step past either end is refused in the
  // next test.
  auto scroll = std::get<MouseScroll>(decode(R"({"type": "mouse_scroll", "dx": -2147483648, "dy": 2147483647})"));
  EXPECT_EQ(scroll.dx, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(scroll.dy, std::numeric_limits<std::int32_t>::max());

  auto combo = std::get<KeyCombo>(decode(R"({"keys": ["ctrl", "c"], "type": "key_combo"})"));
  EXPECT_EQ(combo.keys, (std::vector<std::string>{"ctrl", "c"}));
  // The state stays free text here. Only applying the command gives it a meaning, so an odd state
  // is not a decoding error.
  auto key = std::get<KeyEvent>(decode(R"({"type": "key_event", "key": "F5", "state": "down"})"));
  EXPECT_EQ(key.key, "F5");
  EXPECT_EQ(key.state, "down");
  // In a raw string the \t and \n are JSON escapes, so it is the parser that turns them into a
  // real tab and newline.
  auto text = std::get<TypeText>(decode(R"({"type": "type_text", "text": "hola\tmundo\n", "sensitive": true})"));
  EXPECT_EQ(text.text, "hola\tmundo\n");
  EXPECT_TRUE(text.sensitive);
}

TEST(RemoteCommandDecoding, RefusesMalformedCommands) {
  // Each entry must be valid JSON, since json::parse throws on bad syntax before the decoder is
  // reached. The scroll rows show that deltas need an integer literal: 3.0 and 1e2 are whole
  // numbers but parse as floating point. 18446744073709551615 fits only an unsigned 64-bit integer
  // and would turn into -1 if cast to a signed one, so the range has to be checked before
  // narrowing.
  const char* refused[] = {
      R"([])",
      R"("mouse_move")",
      R"({"x": 1, "y": 2})",                                          // no type
      R"({"type": null, "x": 1, "y": 2})",
      R"({"type": 3})",
      R"({"type": "mouse_teleport", "x": 1, "y": 2})",
      R"({"type": "Mouse_Move", "x": 1, "y": 2})",                     // variant names are exact
      R"({"type": "mouse_move", "x": 1})",                             // missing y
      R"({"type": "mouse_move", "x": "10", "y": 2})",
      R"({"type": "mouse_move", "x": null, "y": 2})",
      R"({"type": "mouse_move", "x": 1, "y": 2, "normalized": null})",   // null refused for optional members
      R"({"type": "mouse_move", "x": 1, "y": 2, "normalized": 1})",
      R"({"type": "mouse_click", "x": 1, "y": 2})",                    // missing button
      R"({"type": "mouse_click", "x": 1, "y": 2, "button": "left", "double": null})",
      R"({"type": "mouse_click", "x": 1, "y": 2, "button": 1})",
      R"({"type": "mouse_scroll", "dx": 1.5, "dy": 0})",
      R"({"type": "mouse_scroll", "dx": 3.0, "dy": 0})",
      R"({"type": "mouse_scroll", "dx": 1e2, "dy": 0})",
      R"({"type": "mouse_scroll", "dx": 0, "dy": 2147483648})",
      R"({"type": "mouse_scroll", "dx": -2147483649, "dy": 0})",
      R"({"type": "mouse_scroll", "dx": 18446744073709551615, "dy": 0})",
      R"({"type": "mouse_scroll", "dx": "1", "dy": 0})",
      R"({"type": "mouse_scroll", "dx": 1})",
      R"({"type": "key_combo"})",
      R"({"type": "key_combo", "keys": "ctrl"})",
      R"({"type": "key_combo", "keys": ["ctrl", 1]})",
      R"({"type": "key_combo", "keys": ["ctrl", null]})",
      R"({"type": "key_event", "key": "a"})",
      R"({"type": "key_event", "key": "a", "state": true})",
      R"({"type": "type_text"})",
      R"({"type": "type_text", "text": null})",
      R"({"type": "type_text", "text": "x", "sensitive": "yes"})",
  };
  for (const char* text : refused) {
    Result<RemoteControlCommand> r = decodeRemoteControlCommand(json::parse(text));
    EXPECT_FALSE(r.ok()) << text;
    // The text is read only after a failure is confirmed, because an accepted command has no error
    // to read.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << text;
    }
  }
}

TEST(RemoteCommandDecoding, ReasonNamesTheMember) {
  // dy is valid here, so a message that mentions dx shows that the reason points at the member at
  // fault.
  Result<RemoteControlCommand> r = decodeRemoteControlCommand(json::parse(R"({"type": "mouse_scroll", "dx": 1.5, "dy": 0})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("dx"), std::string::npos) << r.error();
}

// Found by fuzzing: an unknown variant name was repeated back whole.
TEST(RemoteCommandDecoding, UnknownVariantIsNamedOnlyWhenShort) {
  Result<RemoteControlCommand> r = decodeRemoteControlCommand(json{{"type", "mouse_teleport"}});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the variant list may grow without breaking it.
  EXPECT_EQ(r.error().rfind("unknown variant `mouse_teleport`, expected one of `mouse_move`", 0), 0u) << r.error();
  // A long name is replaced by its byte count. The size limit below then proves that the error
  // does not grow with the input, even when the name is 100000 bytes.
  r = decodeRemoteControlCommand(json{{"type", std::string(100000, 't')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("unknown variant of 100000 bytes, expected one of", 0), 0u) << r.error();
  EXPECT_LT(r.error().size(), 200u);
}

// --- names --------------------------------------------------------------------

TEST(KeyNames, ResolveThroughTheTableThenAsOneCharacter) {
  struct Case {
    const char* name;
    // nullopt means the name resolves to no key at all.
    std::optional<Key> key;
  };
  // Table names match in any case but must match whole: " ctrl" is not trimmed, and "ctrl+c" is
  // not split. What the table lacks must be exactly one UTF-8 character, so the four-byte emoji
  // passes while "ab" and the cut-off byte \xC3 do not. A tab or newline character becomes the
  // named key, but a single space stays a character even though the word "space" gives the named
  // key.
  const Case cases[] = {
      {"ctrl", Key{NamedKey::Control}},   {"CONTROL", Key{NamedKey::Control}}, {"Alt", Key{NamedKey::Alt}},
      {"option", Key{NamedKey::Alt}},     {"backspace", Key{NamedKey::Backspace}},
      {"del", Key{NamedKey::Delete}},     {"Delete", Key{NamedKey::Delete}},   {"arrowdown", Key{NamedKey::Down}},
      {"DownArrow", Key{NamedKey::Down}}, {"end", Key{NamedKey::End}},         {"esc", Key{NamedKey::Escape}},
      {"F1", Key{NamedKey::F1}},          {"f12", Key{NamedKey::F12}},         {"home", Key{NamedKey::Home}},
      {"ArrowLeft", Key{NamedKey::Left}}, {"meta", Key{NamedKey::Meta}},       {"cmd", Key{NamedKey::Meta}},
      {"command", Key{NamedKey::Meta}},   {"Win", Key{NamedKey::Meta}},        {"super", Key{NamedKey::Meta}},
      {"PageDown", Key{NamedKey::PageDown}}, {"pageup", Key{NamedKey::PageUp}}, {"enter", Key{NamedKey::Return}},
      {"Return", Key{NamedKey::Return}},  {"rightarrow", Key{NamedKey::Right}}, {"shift", Key{NamedKey::Shift}},
      {"space", Key{NamedKey::Space}},    {"TAB", Key{NamedKey::Tab}},         {"up", Key{NamedKey::Up}},
      {"c", Key{U'c'}},                   {"C", Key{U'c'}},                    {"é", Key{U'é'}},
      {"É", Key{U'É'}},  // only ASCII letters are lowered
      {"€", Key{U'€'}},                   {"\xF0\x9F\x98\x80", Key{U'\U0001F600'}}, {" ", Key{U' '}},
      {"\t", Key{NamedKey::Tab}},         {"\n", Key{NamedKey::Return}},
      {"", std::nullopt},                 {"ab", std::nullopt},                {"ctrl+c", std::nullopt},
      {" ctrl", std::nullopt},            {"f13", std::nullopt},               {"\xC3", std::nullopt},
      {"e\xCC\x81", std::nullopt},  // e + combining accent: two characters
  };
  for (const Case& c : cases) EXPECT_EQ(resolveKeyName(c.name), c.key) << '"' << c.name << '"';
}

TEST(KeyNames, Buttons) {
  using platform::MouseButton;
  // Resolving a button cannot fail: unknown, empty or padded names become the left button. "
  // right" therefore gives Left, as nothing is trimmed.
  const std::pair<const char*, MouseButton> cases[] = {
      {"right", MouseButton::Right}, {"RIGHT", MouseButton::Right}, {"Middle", MouseButton::Middle},
      {"left", MouseButton::Left},   {"Left", MouseButton::Left},   {"back", MouseButton::Left},
      {"", MouseButton::Left},       {" right", MouseButton::Left},
  };
  for (auto [name, button] : cases) EXPECT_EQ(resolveButton(name), button) << name;
}

TEST(KeyNames, TextBecomesCharactersWithTabAndReturnKeys) {
  Result<std::vector<Key>> events = textToKeyEvents("a\té\n\xF0\x9F\x98\x80");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events.value(), (std::vector<Key>{Key{U'a'}, Key{NamedKey::Tab}, Key{U'é'}, Key{NamedKey::Return},
                                              Key{U'\U0001F600'}}));
  // The explicit length of 4 keeps the NUL and the "c" after it. Built from the bare literal, the
  // string would end at "ab" and be valid text.
  EXPECT_FALSE(textToKeyEvents(std::string("ab\0c", 4)).ok());
  // Badly encoded bytes fail the whole text; they are neither skipped nor replaced.
  EXPECT_FALSE(textToKeyEvents("\xED\xA0\x80").ok());  // a UTF-16 surrogate is not a character
  EXPECT_FALSE(textToKeyEvents("\xC0\xAF").ok());      // overlong
}

// --- coordinates ----------------------------------------------------------------

TEST(PointerMapping, OnTheChosenMonitor) {
  // Normalized values are clamped to 0..1 and scaled by the monitor's size, and the monitor's
  // origin is added. Other values are taken as pixels from that origin. For 0.5, 0.5 this gives
  // 100 + 960 and -50 + 540.
  struct Case {
    double x, y;
    bool normalized;
    PixelPosition expected;
  };
  // Primary 1920x1080 at (100, -50), after a non-primary one.
  FakeScreenCapturer capturer({monitorAt(-1000, 0, 1000, 800, false), monitorAt(100, -50, 1920, 1080, true)});
  // The origin is added before rounding: 49.5 - 50 is -0.5, which rounds to -1, whereas rounding
  // first would give 50 - 50 = 0. Results are held to the 32-bit range, and 2147483547 + 100 lands
  // exactly on its maximum. A NaN makes only its own axis 0, without the origin, so 0.5 beside it
  // still maps to 490.
  const Case cases[] = {
      {0.5, 0.5, true, {100 + 960, -50 + 540}},
      {1, 1, true, {100 + 1920, -50 + 1080}},   // one pixel beyond the last column
      {-0.3, -2, true, {100, -50}},
      {7, 1e9, true, {100 + 1920, -50 + 1080}},
      {0.00026, 0, true, {100, -50}},            // 0.4992 rounds down
      {0.00027, 0, true, {101, -50}},            // 0.5184 rounds up
      {10.5, -10.5, false, {111, -61}},          // halves away from zero
      {10.4, 0.49, false, {110, -50}},
      {-150.5, 49.5, false, {-51, -1}},         // -0.5 after the offset: away from zero
      {1e12, -1e12, false, {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
      {2147483547.0, 0, false, {std::numeric_limits<std::int32_t>::max(), -50}},
      {std::nan(""), std::nan(""), false, {0, 0}},
      {std::nan(""), 0.5, true, {0, 490}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapPointerPosition(capturer, c.x, c.y, c.normalized), c.expected)
        << c.x << ", " << c.y << (c.normalized ? " normalized" : "");
  }
}

TEST(PointerMapping, WithoutAMonitorOrWithUnreadableGeometry) {
  FakeScreenCapturer none;  // empty listings
  // With no monitor there is no size to scale by, so the normalized flag has no effect and the raw
  // number is rounded: 0.5 becomes 1.
  EXPECT_EQ(mapPointerPosition(none, 0.5, 0.5, true), (PixelPosition{1, 1}));
  EXPECT_EQ(mapPointerPosition(none, 300.5, -2.5, false), (PixelPosition{301, -3}));
  FakeScreenCapturer broken;
  broken.scriptedListings.emplace_back(fail("no display"));
  // A failed listing is treated like an empty one. 12 and 34 pass through without being clamped to
  // 1, and the caller sees no error.
  EXPECT_EQ(mapPointerPosition(broken, 12, 34, true), (PixelPosition{12, 34}));

  FakeMonitorSetup unreadable;
  unreadable.primary = true;
  unreadable.left = fail("l");
  unreadable.top = fail("t");
  unreadable.width = fail("w");
  unreadable.height = fail("h");
  FakeScreenCapturer capturer({unreadable});
  // A monitor whose geometry cannot be read still counts as chosen, with its origin taken as 0, 0
  // and its size as 1280x720: half of that is 640, 360.
  EXPECT_EQ(mapPointerPosition(capturer, 0.5, 0.5, true), (PixelPosition{640, 360}));
  EXPECT_EQ(mapPointerPosition(capturer, 5, 6, false), (PixelPosition{5, 6}));
}

// --- applying: the exact facility calls ---------------------------------------------

struct ApplyCase {
  const char* command;
  // The complete log in order, so an extra, missing or swapped call fails the case. An empty list
  // means that not even an instance was created.
  Calls calls;
  std::string error;  // empty: success
};

// Each case gets new fakes, so no call or held key carries over. The monitor sits at the origin,
// which leaves pixel coordinates unchanged. A command that fails to decode returns from this
// helper and skips the cases after it.
void runApplyCases(const std::vector<ApplyCase>& cases) {
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.command);
    FakeScreenCapturer capturer({monitorAt(0, 0, 1920, 1080, true)});
    FakeInputSynthesizer input;
    Result<RemoteControlCommand> command = decodeRemoteControlCommand(json::parse(c.command));
    ASSERT_TRUE(command.ok()) << command.error();
    Result<void> r = applyRemoteInput(capturer, input, command.value());
    // Success is turned into an empty string, so one comparison covers both the outcome and the
    // exact text.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    EXPECT_EQ(input.calls(), c.calls);
  }
}

// The pointer is moved before the button acts, so the click lands at the commanded position. A
// double click is two full clicks after a single move. A press is sent without a matching release;
// that takes a separate mouse_up command.
TEST(ApplyRemoteInput, PointerCommands) {
  runApplyCases({
      {R"({"type": "mouse_click", "x": 0.5, "y": 0.5, "button": "left", "normalized": true})",
       {"create", "move(960,540)", "button(left,click)", "release"}, ""},
      {R"({"type": "mouse_click", "x": 10, "y": 20, "button": "RIGHT", "double": true})",
       {"create", "move(10,20)", "button(right,click)", "button(right,click)", "release"}, ""},
      {R"({"type": "mouse_move", "x": 10.5, "y": -10.5})", {"create", "move(11,-11)", "release"}, ""},
      {R"({"type": "mouse_down", "x": 1, "y": 2, "button": "middle"})",
       {"create", "move(1,2)", "button(middle,press)", "release"}, ""},
      {R"({"type": "mouse_up", "x": 1, "y": 2, "button": "back"})",
       {"create", "move(1,2)", "button(left,release)", "release"}, ""},
  });
}

// Each axis is limited to 20 steps either way: 100 becomes 20, and -2147483648 becomes -20. That
// last value has no positive counterpart in 32 bits, so limiting it through its absolute value
// would overflow. Vertical goes before horizontal, and an axis of 0 sends nothing, though the
// instance is still created.
TEST(ApplyRemoteInput, Scrolling) {
  runApplyCases({
      {R"({"type": "mouse_scroll", "dx": 0, "dy": 100})", {"create", "scroll(20,vertical)", "release"}, ""},
      {R"({"type": "mouse_scroll", "dx": 0, "dy": -3})", {"create", "scroll(-3,vertical)", "release"}, ""},
      {R"({"type": "mouse_scroll", "dx": 5, "dy": 0})", {"create", "scroll(5,horizontal)", "release"}, ""},
      {R"({"type": "mouse_scroll", "dx": -2147483648, "dy": 7})",
       {"create", "scroll(7,vertical)", "scroll(-20,horizontal)", "release"}, ""},
      {R"({"type": "mouse_scroll", "dx": 0, "dy": 0})", {"create", "release"}, ""},
  });
}

// In a combination the keys before the last are pressed in order, the last is clicked, and the
// held ones are released in reverse. Unknown names are dropped as long as a usable one remains,
// and repeated keys are kept. For a single key event only the exact state "down" presses; "DOWN"
// releases, just like "up". A key still held when the instance is released shows up as
// auto-release.
TEST(ApplyRemoteInput, KeyCombosAndKeyEvents) {
  runApplyCases({
      {R"({"type": "key_combo", "keys": ["ctrl", "shift", "esc"]})",
       {"create", "key(Control,press)", "key(Shift,press)", "key(Escape,click)", "key(Shift,release)",
        "key(Control,release)", "release"},
       ""},
      {R"({"type": "key_combo", "keys": ["CTRL", "nonsense", "C"]})",
       {"create", "key(Control,press)", "key(U+0063,click)", "key(Control,release)", "release"}, ""},
      {R"({"type": "key_combo", "keys": ["ctrl", "ctrl"]})",
       {"create", "key(Control,press)", "key(Control,click)", "key(Control,release)", "release"}, ""},
      {R"({"type": "key_combo", "keys": ["F5"]})", {"create", "key(F5,click)", "release"}, ""},
            // Refused or empty commands are settled before an instance is made.
      {R"({"type": "key_combo", "keys": ["nonsense"]})", {}, "Combinación de teclas no soportada"},
      {R"({"type": "key_combo", "keys": []})", {}, ""},
      {R"({"type": "key_event", "key": "F5", "state": "down"})",
       {"create", "key(F5,press)", "release", "auto-release(F5)"}, ""},
      {R"({"type": "key_event", "key": "F5", "state": "DOWN"})", {"create", "key(F5,release)", "release"}, ""},
      {R"({"type": "key_event", "key": "é", "state": "up"})", {"create", "key(U+00E9,release)", "release"}, ""},
      {R"({"type": "key_event", "key": "ctrl+c", "state": "down"})", {}, "Tecla no soportada"},
      {R"({"type": "key_event", "key": "ab", "state": "down"})", {}, "Tecla no soportada"},
  });
}

// Tab and newline reach the synthesizer as typed characters here, not as named keys. Empty text
// succeeds without creating an instance.
TEST(ApplyRemoteInput, Text) {
  runApplyCases({
      {R"({"type": "type_text", "text": "hola\tmundo\n", "sensitive": true})",
       // One character per stroke, so that a cut can fall between any two.
       {"create", "type(h)", "type(o)", "type(l)", "type(a)", "type(\t)", "type(m)", "type(u)", "type(n)", "type(d)",
        "type(o)", "type(\n)", "release"},
       ""},
      {R"({"type": "type_text", "text": "ñ€😀"})", {"create", "type(ñ)", "type(€)", "type(😀)", "release"}, ""},
      {R"({"type": "type_text", "text": ""})", {}, ""},
  });
}

TEST(ApplyRemoteInput, FailuresStopTheCommandAndStillReleaseTheInstance) {
  FakeScreenCapturer capturer({monitorAt(0, 0, 1920, 1080, true)});
  // The fake is passed in by the caller, so each block can script its own failure and then read
  // the log. The capturer is shared, as it is not what fails here.
  auto run = [&](FakeInputSynthesizer& input, const char* text) {
    Result<RemoteControlCommand> command = decodeRemoteControlCommand(json::parse(text));
    EXPECT_TRUE(command.ok());
    return applyRemoteInput(capturer, input, command.value());
  };
  {
    FakeInputSynthesizer input;
    input.createFailure = "sin XTest";
    Result<void> r = run(input, R"({"type": "mouse_move", "x": 1, "y": 1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No se pudo inicializar input: sin XTest");
    // No release follows, because a failed creation leaves no instance to release. This is also
    // the one failure here whose text gets a prefix.
    EXPECT_EQ(input.calls(), (Calls{"create"}));
  }
  {
    FakeInputSynthesizer input;
    // The start of a logged call is enough to select the one that fails. The failing call is still
    // logged, which is why it appears in the expected list.
    input.failOn = "key(Shift,press";
    input.failureText = "tecla rechazada";
    Result<void> r = run(input, R"({"type": "key_combo", "keys": ["ctrl", "shift", "alt", "x"]})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "tecla rechazada");  // the facility's text, no prefix
    // The command does not undo its own presses after a failure. Control is let go only because
    // releasing the instance frees held keys; without that it would stay down on the desktop.
    EXPECT_EQ(input.calls(),
              (Calls{"create", "key(Control,press)", "key(Shift,press)", "release", "auto-release(Control)"}));
  }
  {
    // A text the desktop cannot type whole is refused before its first character.
    FakeInputSynthesizer input;
    input.untypeable = U'ñ';
    Result<void> r = run(input, R"({"type": "type_text", "text": "año"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sin U+00F1 en el teclado");
    // The "a" could be typed, yet it is not sent, so the user never gets half a word. The instance
    // is created first and released again even though nothing was typed.
    EXPECT_EQ(input.calls(), (Calls{"create", "release"}));
  }
  {
    FakeInputSynthesizer input;
    input.failOn = "scroll(";
    Result<void> r = run(input, R"({"type": "mouse_scroll", "dx": 4, "dy": 4})");
    ASSERT_FALSE(r.ok());
    // Vertical goes first, so its failure also keeps the horizontal scroll from being sent.
    EXPECT_EQ(input.calls(), (Calls{"create", "scroll(4,vertical)", "release"}));
  }
  {
    FakeInputSynthesizer input;
    input.failOn = "move(";
    Result<void> r = run(input, R"({"type": "mouse_click", "x": 1, "y": 1, "button": "left", "double": true})");
    ASSERT_FALSE(r.ok());
    // A click after a failed move would land wherever the pointer happens to be, so neither click
    // of the pair is sent.
    EXPECT_EQ(input.calls(), (Calls{"create", "move(1,1)", "release"}));
  }
}

TEST(ApplyRemoteInput, PointerCommandsListMonitorsEveryTime) {
  FakeScreenCapturer capturer({monitorAt(0, 0, 800, 600, false), monitorAt(800, 0, 1024, 768, false)});
  FakeInputSynthesizer input;
  // The command is built directly, without JSON: x, y, then the normalized flag.
  MouseMove move{0.5, 0.5, true};
  ASSERT_TRUE(applyRemoteInput(capturer, input, move).ok());
  ASSERT_TRUE(applyRemoteInput(capturer, input, move).ok());
  // No primary: each command lists twice and uses the last monitor.
  EXPECT_EQ(capturer.listings(), 4);
  // The second monitor starts at x = 800 and is 1024x768, so its middle is 800 + 512 = 1312 and
  // 384. Listing again for each command lets a changed monitor layout take effect at once.
  EXPECT_EQ(input.calls(), (Calls{"create", "move(1312,384)", "release", "create", "move(1312,384)", "release"}));
}

// What one command may ask is bounded; at the bound it still works, beyond
// it nothing at all is typed or pressed.
TEST(ApplyRemoteInput, BoundsOnWhatOneCommandMayAsk) {
  FakeScreenCapturer capturer({monitorAt(0, 0, 1920, 1080, true)});
  auto run = [&](const json& command, FakeInputSynthesizer& input) {
    Result<RemoteControlCommand> decoded = decodeRemoteControlCommand(command);
    EXPECT_TRUE(decoded.ok());
    return applyRemoteInput(capturer, input, decoded.value());
  };
  // The limit is taken from the constant, so this text follows a change to it. The combination
  // message further down spells out 8 and has to be edited by hand.
  const std::string tooLong =
      "Texto demasiado largo: se admiten como máximo " + std::to_string(kMaxTypedCharacters) + " caracteres por orden";
  struct TextCase {
    std::string text;
    bool accepted;
  };
  const std::vector<TextCase> texts = {
      {std::string(kMaxTypedCharacters, 'a'), true},
      {std::string(kMaxTypedCharacters + 1, 'a'), false},
      // Counted in characters, not bytes: 20000 four-byte characters pass.
      {[] {
         std::string t;
         // Four bytes per character: a limit counted in bytes would refuse this text at a quarter
         // of the allowed length.
         for (std::size_t i = 0; i < kMaxTypedCharacters; ++i) t += "😀";
         return t;
       }(),
       true},
      {std::string(2'000'000, 'x'), false},
  };
  for (const TextCase& c : texts) {
    FakeInputSynthesizer input;
    Result<void> r = run(json{{"type", "type_text"}, {"text", c.text}}, input);
    EXPECT_EQ(r.ok(), c.accepted) << c.text.size();
    if (c.accepted) {
      EXPECT_EQ(input.calls().size(), kMaxTypedCharacters + 2);  // create, each character, release
    } else {
      EXPECT_EQ(r.error(), tooLong);
      // The length is checked before an instance exists, so a refused text leaves no trace in the
      // log, unlike the untypeable character above.
      EXPECT_TRUE(input.calls().empty());
    }
  }

  FakeInputSynthesizer input;
  // Seven repeated modifiers and a final "a" fill the bound exactly. With 8 keys the log holds 1 +
  // 7 + 1 + 7 + 1 = 17 calls.
  std::vector<std::string> eight(kMaxComboKeys, "shift");
  eight.back() = "a";
  ASSERT_TRUE(run(json{{"type", "key_combo"}, {"keys", eight}}, input).ok());
  EXPECT_EQ(input.calls().size(), 2 * kMaxComboKeys + 1);  // create, 7 presses, click, 7 releases, release
  // The same fake is used again, so the log must be emptied or the check for no calls below would
  // see the first combination.
  input.clearCalls();
  // Repeats count towards the limit: nine times the same key is refused although only one key is
  // involved.
  std::vector<std::string> nine(kMaxComboKeys + 1, "ctrl");
  Result<void> r = run(json{{"type", "key_combo"}, {"keys", nine}}, input);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Demasiadas teclas en la combinación: se admiten como máximo 8");
  EXPECT_TRUE(input.calls().empty());
}

// The gate decides stroke by stroke: once it refuses, the command ends with
// the refusal and nothing after it is sent; a key pressed by a stroke is let
// go within that stroke.
TEST(PerformRemoteInput, StopsAtTheFirstRefusedStroke) {
  FakeScreenCapturer capturer({monitorAt(0, 0, 1920, 1080, true)});
  // Planning needs the capturer but no synthesizer. Performing takes only the finished plan, so
  // refused commands and monitor positions are settled before the first gate check.
  auto plan = [&](const char* text) {
    Result<RemoteControlCommand> decoded = decodeRemoteControlCommand(json::parse(text));
    EXPECT_TRUE(decoded.ok());
    Result<InputPlan> p = planRemoteInput(capturer, decoded.value());
    EXPECT_TRUE(p.ok());
    return p.value();
  };
  struct Case {
    const char* command;
    int open;  // strokes let through before the gate closes (the first check is before the instance)
    Calls calls;
    bool refused;
  };
  // With 4 openings, one goes to the check before the instance and three to a, b and c; the fifth
  // request is refused. With 1 the instance is created and released but nothing is typed. A move
  // with both clicks of a double click is one stroke, so 2 openings are enough and the gate cannot
  // separate them.
  const std::vector<Case> cases = {
      {R"({"type": "type_text", "text": "abcdef"})", 4, {"create", "type(a)", "type(b)", "type(c)", "release"}, true},
      {R"({"type": "type_text", "text": "abc"})", 0, {}, true},
      {R"({"type": "type_text", "text": "abc"})", 1, {"create", "release"}, true},
      {R"({"type": "type_text", "text": "abc"})", 100, {"create", "type(a)", "type(b)", "type(c)", "release"}, false},
      {R"({"type": "key_event", "key": "F5", "state": "down"})", 2,
       {"create", "key(F5,press)", "release", "auto-release(F5)"}, false},
      {R"({"type": "key_combo", "keys": ["ctrl", "c"]})", 1, {"create", "release"}, true},
      {R"({"type": "mouse_click", "x": 3, "y": 4, "button": "left", "double": true})", 2,
       {"create", "move(3,4)", "button(left,click)", "button(left,click)", "release"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeInputSynthesizer input;
    // A copy is needed because the cases are const and the gate counts down.
    int open = c.open;
    // The gate runs the stroke itself, before it returns true; on false the stroke must not have
    // run. From 2 the counter admits two requests and refuses the third, and it keeps falling
    // after that, so a closed gate does not open again.
    StrokeGate gate = [&open](const std::function<void()>& stroke) {
      if (open-- <= 0) return false;
      stroke();
      return true;
    };
    // The caller supplies the text reported for a refusal, and it comes back unchanged.
    Result<void> r = performRemoteInput(input, plan(c.command), gate, "cortada");
    EXPECT_EQ(r.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(r.error(), "cortada");
    }
    // The log is checked for refused cases too: once an instance was created, its release must
    // appear even when the gate closed midway.
    EXPECT_EQ(input.calls(), c.calls);
  }
}

}  // namespace
}  // namespace velanto::input
