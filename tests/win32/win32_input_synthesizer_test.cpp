/*
 * Sends real mouse and keyboard input through the Windows synthesizer and checks what a window of
 * the test's own receives. Each test opens the window, creates an input session and pumps messages
 * until the expected ones have arrived, because injected input is delivered some time after the
 * call returns. Where something must not arrive, a sentinel character is sent last and waited for.
 * The cursor, the key states and the focus belong to the whole desktop, so these tests cannot run
 * beside each other or while somebody uses the machine.
 */
#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "input/key_names.h"
#include "platform/win32/win32_input_synthesizer.h"
#include "test_window.h"

namespace velanto::platform::win32 {
namespace {

using test::TestWindow;

// Gives each test a focused window with an empty record and a fresh session. The helpers type(),
// drain() and keys() work on that pair, so they need SetUp to have succeeded.
class Win32Input : public ::testing::Test {
 protected:
  // 400 by 300 desktop pixels. Tests move to kArea plus an offset and expect the offset back as
  // client coordinates.
  static constexpr RECT kArea{200, 150, 200 + 400, 150 + 300};

  void SetUp() override {
    window_ = std::make_unique<TestWindow>(kArea);
    ASSERT_NE(window_->handle(), nullptr);
    // Without the focus the keystrokes would go to some other window and every wait below would
    // run out.
    ASSERT_TRUE(window_->bringToFront()) << "the test window did not get the keyboard focus";
    auto created = synthesizer_.create();
    ASSERT_TRUE(created) << created.error();
    session_ = std::move(created.value());
    window_->clear();
  }
  void TearDown() override {
    // The session goes first: destroying it releases keys still held, and the window is then still
    // there to receive the key-ups.
    session_.reset();
    window_.reset();
  }

  // A text as the input layer hands it over: decoded once into keys.
  Result<void> type(std::string_view utf8) {
    // Malformed text already fails here, before the session sees a key. The session's own check is
    // reached by calling typeText() directly.
    Result<std::vector<Key>> keys = input::textToKeyEvents(utf8);
    if (!keys.ok()) return fail(keys.error());
    return session_->typeText(keys.value());
  }

  // Sends a sentinel character and waits for it: everything sent before it
  // has then been delivered, so absences can be asserted without waiting.
  void drain() {
    // A failed ASSERT leaves only drain(), not the test that called it. It types through session_,
    // so it must not be called once the session is reset.
    ASSERT_TRUE(type("~"));
    ASSERT_TRUE(window_->pumpUntil([&] { return window_->typed().find(L'~') != std::wstring::npos; }));
    window_->forgetCharacter(L'~');
  }

  std::vector<WPARAM> keys(UINT id) const { return window_->virtualKeys(id); }

  Win32InputSynthesizer synthesizer_;
  std::unique_ptr<TestWindow> window_;
  // Declared last and therefore destroyed first, ahead of the window and of the synthesizer that
  // created it.
  std::unique_ptr<InputSession> session_;
};

TEST_F(Win32Input, MovesThePointerToAbsoluteDesktopPixels) {
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The virtual desktop starts at negative coordinates when a monitor lies left of or above the
  // primary one, so the cases count from its corner and not from 0, 0.
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  struct Case {
    int x, y, wantX, wantY;
  };
  // SendInput takes absolute positions on a scale of 0 to 65535, where careless rounding lands a
  // pixel off; the uneven offsets would show that. The desktop has to be at least 1238 by 614
  // pixels for them, with a monitor at the corners used. The INT32 limits would overflow if the
  // desktop's corner were subtracted in 32 bits.
  const Case cases[] = {
      {left, top, left, top},
      {left + 1, top + 1, left + 1, top + 1},
      {left + width / 2, top + height / 2, left + width / 2, top + height / 2},
      {left + 1237, top + 613, left + 1237, top + 613},
      {left + 333, top + 7, left + 333, top + 7},
      {left + width - 1, top + height - 1, left + width - 1, top + height - 1},
      // Beyond the desktop the pointer stops at its edge.
      {left - 50, top - 9000, left, top},
      {left + width + 40, top + height, left + width - 1, top + height - 1},
      {INT32_MAX, INT32_MIN, left + width - 1, top},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(session_->moveTo(c.x, c.y));
    POINT at{};
    // Read from the system and not from a window message, as most of these points lie outside the
    // test window.
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at.x, c.wantX) << "x " << c.x;
    EXPECT_EQ(at.y, c.wantY) << "y " << c.y;
  }
}

TEST_F(Win32Input, ClicksPressesAndReleasesEachButtonWhereThePointerStands) {
  ASSERT_TRUE(session_->moveTo(kArea.left + 30, kArea.top + 40));
  struct Case {
    MouseButton button;
    UINT down, up;
  };
  const Case cases[] = {{MouseButton::Left, WM_LBUTTONDOWN, WM_LBUTTONUP},
                        {MouseButton::Middle, WM_MBUTTONDOWN, WM_MBUTTONUP},
                        {MouseButton::Right, WM_RBUTTONDOWN, WM_RBUTTONUP}};
  for (const auto& c : cases) {
    window_->clear();
    ASSERT_TRUE(session_->button(c.button, Direction::Click));
    ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(c.up).empty(); }));
    // Stops the test when the press is missing, since the lines below index the first element.
    ASSERT_EQ(window_->only(c.down).size(), 1u);
    EXPECT_EQ(window_->only(c.up).size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(window_->only(c.down)[0].lParam), 30);
    EXPECT_EQ(GET_Y_LPARAM(window_->only(c.down)[0].lParam), 40);
  }

  // Press and release are separate: between them the button is down.
  window_->clear();
  ASSERT_TRUE(session_->button(MouseButton::Left, Direction::Press));
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_LBUTTONDOWN).empty(); }));
  EXPECT_TRUE(window_->only(WM_LBUTTONUP).empty());
  // Moves while the button is held, staying inside the window, so that the release has a position
  // of its own to report.
  ASSERT_TRUE(session_->moveTo(kArea.left + 90, kArea.top + 50));
  ASSERT_TRUE(session_->button(MouseButton::Left, Direction::Release));
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_LBUTTONUP).empty(); }));
  // 90 and not 30: the release happens where the pointer is now.
  EXPECT_EQ(GET_X_LPARAM(window_->only(WM_LBUTTONUP)[0].lParam), 90);
}

TEST_F(Win32Input, ScrollsOneWheelMessageOf120PerNotch) {
  ASSERT_TRUE(session_->moveTo(kArea.left + 100, kArea.top + 100));
  struct Case {
    int notches;
    ScrollAxis axis;
    UINT message;
    int delta;  // of each message
  };
  const Case cases[] = {
      {3, ScrollAxis::Vertical, WM_MOUSEWHEEL, -120},    // towards the user: content down
      {-2, ScrollAxis::Vertical, WM_MOUSEWHEEL, 120},
      {5, ScrollAxis::Horizontal, WM_MOUSEHWHEEL, 120},  // to the right
      {-1, ScrollAxis::Horizontal, WM_MOUSEHWHEEL, -120},
  };
  for (const auto& c : cases) {
    window_->clear();
    ASSERT_TRUE(session_->scroll(c.notches, c.axis));
    // The sign only gives the direction: -2 notches are two messages.
    const auto want = static_cast<std::size_t>(c.notches < 0 ? -c.notches : c.notches);
    ASSERT_TRUE(window_->pumpUntil([&] { return window_->only(c.message).size() >= want; }))
        << c.notches << " notches";
    // The wait above ends as soon as enough messages are there. Draining lets a surplus one arrive
    // too, which makes the exact count below meaningful.
    drain();
    const auto got = window_->only(c.message);
    EXPECT_EQ(got.size(), want);
    // Three notches have to come as three messages of 120 each, not as one of 360.
    for (const auto& m : got) EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(m.wParam), c.delta);
    EXPECT_TRUE(window_->only(c.message == WM_MOUSEWHEEL ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL).empty());
  }
  window_->clear();
  // Zero notches is a success that sends nothing.
  ASSERT_TRUE(session_->scroll(0, ScrollAxis::Vertical));
  drain();
  EXPECT_TRUE(window_->only(WM_MOUSEWHEEL).empty());
}

TEST_F(Win32Input, NamedKeysArriveAsTheirVirtualKeys) {
  struct Case {
    NamedKey key;
    WPARAM vk;
    // Whether the key message carries the extended-key flag. It tells the arrows and the
    // navigation block from the numeric keypad keys that share their virtual keys.
    bool extended;
  };
  // Alt and F10 arrive as system keys; the others as plain key messages.
  const Case cases[] = {
      {NamedKey::Backspace, VK_BACK, false}, {NamedKey::Control, VK_CONTROL, false},
      {NamedKey::Delete, VK_DELETE, true},   {NamedKey::Down, VK_DOWN, true},
      {NamedKey::End, VK_END, true},         {NamedKey::Escape, VK_ESCAPE, false},
      {NamedKey::F1, VK_F1, false},          {NamedKey::F5, VK_F5, false},
      {NamedKey::F12, VK_F12, false},        {NamedKey::Home, VK_HOME, true},
      {NamedKey::Left, VK_LEFT, true},       {NamedKey::PageDown, VK_NEXT, true},
      {NamedKey::PageUp, VK_PRIOR, true},    {NamedKey::Return, VK_RETURN, false},
      {NamedKey::Right, VK_RIGHT, true},     {NamedKey::Shift, VK_SHIFT, false},
      {NamedKey::Space, VK_SPACE, false},    {NamedKey::Tab, VK_TAB, false},
      {NamedKey::Up, VK_UP, true},
  };
  for (const auto& c : cases) {
    window_->clear();
    ASSERT_TRUE(session_->key(Key{c.key}, Direction::Click));
    ASSERT_TRUE(window_->pumpUntil([&] { return !keys(WM_KEYUP).empty(); })) << "vk " << c.vk;
    // Exactly one press, without an added modifier or repeat. It also guards the index on the next
    // lines.
    ASSERT_EQ(keys(WM_KEYDOWN), std::vector<WPARAM>{c.vk});
    EXPECT_EQ(keys(WM_KEYUP), std::vector<WPARAM>{c.vk});
    const LPARAM down = window_->only(WM_KEYDOWN)[0].lParam;
    // Bit 24 of a key message's lParam is the extended-key flag.
    EXPECT_EQ((down & (1 << 24)) != 0, c.extended) << "extended flag of vk " << c.vk;
  }

  window_->clear();
  ASSERT_TRUE(session_->key(Key{NamedKey::Alt}, Direction::Click));
  // Alt is tested apart because its press comes as a system key message. Its release may come as
  // either kind, so the wait accepts both.
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_SYSKEYUP).empty() || !keys(WM_KEYUP).empty(); }));
  ASSERT_FALSE(window_->only(WM_SYSKEYDOWN).empty());
  EXPECT_EQ(window_->only(WM_SYSKEYDOWN)[0].wParam, static_cast<WPARAM>(VK_MENU));
}

TEST_F(Win32Input, HeldKeysAreReleasedInPressOrderWhenTheInstanceIsReleased) {
  ASSERT_TRUE(session_->key(Key{NamedKey::Control}, Direction::Press));
  ASSERT_TRUE(session_->key(Key{NamedKey::Shift}, Direction::Press));
  ASSERT_TRUE(session_->key(Key{NamedKey::F5}, Direction::Press));
  // Released by hand, so F5 must not be released a second time below.
  ASSERT_TRUE(session_->key(Key{NamedKey::F5}, Direction::Release));  // no longer held
  session_->release();
  ASSERT_TRUE(window_->pumpUntil([&] { return keys(WM_KEYUP).size() >= 3; }));
  // Shows that no fourth key-up follows, and that the session can still type after release().
  drain();
  EXPECT_EQ(keys(WM_KEYDOWN), (std::vector<WPARAM>{VK_CONTROL, VK_SHIFT, VK_F5}));
  // F5 comes first from its own release, then release() lets go of Control and Shift in the order
  // they were pressed.
  EXPECT_EQ(keys(WM_KEYUP), (std::vector<WPARAM>{VK_F5, VK_CONTROL, VK_SHIFT}));
  // The high bit says the key is down at this moment. A Control left down would spoil the input of
  // whatever runs next.
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);

  // The instance going away is a release too.
  window_->clear();
  ASSERT_TRUE(session_->key(Key{NamedKey::Escape}, Direction::Press));
  session_.reset();
  // The session is gone, so drain() is not possible here; the key-up itself is awaited.
  ASSERT_TRUE(window_->pumpUntil([&] { return !keys(WM_KEYUP).empty(); }));
  EXPECT_EQ(keys(WM_KEYUP), std::vector<WPARAM>{VK_ESCAPE});
}

TEST_F(Win32Input, CharacterKeysUseTheLayoutsKeyOrFallBackToUnicode) {
  // Thread 0 means the calling thread, so the expectations follow whatever layout the machine has.
  const HKL layout = GetKeyboardLayout(0);
  // A character on the layout goes as its key, with Shift when the layout
  // asks for it; one the layout lacks goes as a Unicode character event.
  ASSERT_NE(VkKeyScanExW(L'a', layout), -1) << "the test needs a layout with the letter a";
  // -1 means no key gives the character. The snowman must be missing from the layout, or the
  // Unicode fallback would go untested.
  ASSERT_EQ(VkKeyScanExW(L'\u2603', layout), -1);
  // The low byte is the virtual key; the high byte holds the shift state, which must not get into
  // the comparison.
  const WPARAM keyOfA = LOBYTE(VkKeyScanExW(L'a', layout));

  struct Case {
    char32_t character;
    std::vector<WPARAM> keyDowns;  // VK_PACKET left out
    std::wstring text;
  };
  // A capital is expected as Shift plus the key of its small letter. The emoji lies beyond U+FFFF
  // and arrives as two UTF-16 units, and a line feed goes as Return and comes back as a carriage
  // return.
  const Case cases[] = {
      {U'a', {keyOfA}, L"a"},
      {U'A', {VK_SHIFT, keyOfA}, L"A"},
      {U'\u2603', {}, L"\u2603"},
      {U'\U0001F600', {}, L"\U0001F600"},
      {U'\t', {VK_TAB}, L"\t"},
      {U'\n', {VK_RETURN}, L"\r"},
  };
  for (const auto& c : cases) {
    window_->clear();
    ASSERT_TRUE(session_->key(Key{c.character}, Direction::Click));
    // Waiting for a key-up would not work for all cases, as characters sent as Unicode leave none
    // in keys().
    drain();
    EXPECT_EQ(keys(WM_KEYDOWN), c.keyDowns) << "U+" << std::hex << static_cast<unsigned>(c.character);
    EXPECT_EQ(window_->typed(), c.text) << "U+" << std::hex << static_cast<unsigned>(c.character);
    EXPECT_EQ(keys(WM_KEYUP).size(), c.keyDowns.size());
  }

  // é, ñ and € are not on every layout: whichever way they go, they arrive.
  for (const wchar_t* text : {L"é", L"ñ", L"€"}) {
    window_->clear();
    // One unit is the whole character, since all three lie below U+10000.
    ASSERT_TRUE(session_->key(Key{static_cast<char32_t>(text[0])}, Direction::Click));
    drain();
    // Only the text is compared, because the keys used depend on the layout.
    EXPECT_EQ(window_->typed(), text);
  }

  // A character key held with Press stays down until it is released.
  window_->clear();
  ASSERT_TRUE(session_->key(Key{U'\u2603'}, Direction::Press));
  ASSERT_TRUE(session_->key(Key{U'b'}, Direction::Press));
  session_->release();
  drain();
  EXPECT_EQ(window_->typed(), L"\u2603b");
  EXPECT_EQ(keys(WM_KEYUP).size(), 1u);  // b; the snowman's release is a VK_PACKET key-up
}

TEST_F(Win32Input, TypesTextAsUnicodeWithTabAndLineFeedAsKeys) {
  ASSERT_TRUE(type("héllo ñ €\tmundo \U0001F600 Ωx\n"));
  drain();
  EXPECT_EQ(window_->typed(), L"héllo ñ €\tmundo \U0001F600 Ωx\r");
  // Only Tab and Return show up as keys. Letters such as the h go as Unicode even though the
  // layout may have them, unlike in key().
  EXPECT_EQ(keys(WM_KEYDOWN), (std::vector<WPARAM>{VK_TAB, VK_RETURN}));

  window_->clear();
  // An empty text is a success, not an error.
  ASSERT_TRUE(type(""));
  drain();
  EXPECT_EQ(window_->typed(), L"");
}

TEST_F(Win32Input, TextThatCannotBeTypedWhollyTypesNothing) {
  // The first text needs its explicit length of 5, or it would end at the NUL and be a valid "ab".
  const std::string bad[] = {
      std::string("ab\0cd", 5),  // NUL
      "ab\xC3",                  // cut in the middle of a character
      "ab\xED\xA0\x80",          // a lone surrogate written as UTF-8
      "ab\xC0\xAF",              // an overlong form
  };
  for (const auto& text : bad) {
    window_->clear();
    EXPECT_FALSE(type(text));
    drain();
    // Each text starts with a valid "ab", which would show up here if sending began before the
    // whole text was checked.
    EXPECT_EQ(window_->typed(), L"");
    EXPECT_TRUE(keys(WM_KEYDOWN).empty());
  }
  // Keys handed over directly: a NUL among them still types nothing.
  window_->clear();
  // These keys skip the decoding in type(), so the session has to find the NUL itself, before it
  // sends the a and the Tab in front of it.
  const Key withNul[] = {Key{U'a'}, Key{NamedKey::Tab}, Key{U'\0'}, Key{U'b'}};
  EXPECT_FALSE(session_->typeText(withNul));
  drain();
  EXPECT_EQ(window_->typed(), L"");
  // A Tab that slipped out would be seen here as a key-down.
  EXPECT_TRUE(keys(WM_KEYDOWN).empty());
}

}  // namespace
}  // namespace velanto::platform::win32
