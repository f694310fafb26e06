#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace velanto::test {

// A top-most window of the test's own at a known place on the desktop. It
// records the input messages it receives and paints with the given painter.
class TestWindow {
 public:
  struct Message {
    UINT id;
    WPARAM wParam;
    LPARAM lParam;
  };
  using Painter = std::function<void(HDC, const RECT&)>;

  TestWindow(RECT area, Painter painter = {});
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND handle() const { return hwnd_; }
  // Shows, raises and focuses the window so that keyboard input reaches it.
  bool bringToFront();
  void repaint(Painter painter);

  // Dispatches messages until done() holds, or gives up after a bounded
  // number of rounds; answers whether done() held.
  bool pumpUntil(const std::function<bool()>& done, int rounds = 300);
  void pump() { pumpUntil([] { return false; }, 5); }

  const std::vector<Message>& messages() const { return messages_; }
  void clear() { messages_.clear(); }
  // Drops the WM_CHAR messages of one character (a sentinel the test typed).
  void forgetCharacter(wchar_t c);
  std::vector<Message> only(UINT id) const;
  // The virtual keys of the key messages `id` (WM_KEYDOWN, WM_KEYUP), without
  // the VK_PACKET carriers of Unicode character events.
  std::vector<WPARAM> virtualKeys(UINT id) const;
  // The text carried by the WM_CHAR messages received so far (UTF-16).
  std::wstring typed() const;

 private:
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
  Painter painter_;
  std::vector<Message> messages_;
};

}  // namespace velanto::test
