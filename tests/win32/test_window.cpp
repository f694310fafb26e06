/*
 * Opens a real topmost window that paints what a test hands it and records the keyboard and mouse
 * messages it receives. The window procedure finds its object through the window's user data and
 * appends to messages_, which the query methods then filter in order of arrival. Posted input is
 * recorded only while messages are being pumped, so a test has to pump before it reads the
 * results.
 */
#include "test_window.h"

namespace velanto::test {
namespace {

constexpr wchar_t kClassName[] = L"VelantoTestWindow";

bool isRecorded(UINT id) {
  switch (id) {
    case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
    case WM_CHAR: case WM_SYSCHAR:
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL:
      return true;
    default:
      return false;
  }
}

}  // namespace

TestWindow::TestWindow(RECT area, Painter painter) : painter_(std::move(painter)) {
  // A class name can be registered only once per process, so the static runs this for the first
  // window and later ones reuse the class.
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TestWindow::procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  (void)registered;
  // Passing this lets procedure() pick the object up in WM_NCCREATE, while this call is still
  // running.
  hwnd_ = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"velanto test", WS_POPUP, area.left, area.top,
                          area.right - area.left, area.bottom - area.top, nullptr, nullptr,
                          GetModuleHandleW(nullptr), this);
  if (hwnd_ != nullptr) {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    pump();
  }
}

TestWindow::~TestWindow() {
  if (hwnd_ != nullptr) {
    // Detached first, so messages sent while hiding and destroying go to DefWindowProcW and no
    // longer touch this object.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ShowWindow(hwnd_, SW_HIDE);
    DestroyWindow(hwnd_);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

bool TestWindow::bringToFront() {
  ShowWindow(hwnd_, SW_SHOW);
  SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetForegroundWindow(hwnd_);
  SetActiveWindow(hwnd_);
  SetFocus(hwnd_);
  // Windows may refuse the foreground change, so the result comes from asking who really has
  // foreground and focus.
  return pumpUntil([&] { return GetForegroundWindow() == hwnd_ && GetFocus() == hwnd_; });
}

void TestWindow::repaint(Painter painter) {
  painter_ = std::move(painter);
  InvalidateRect(hwnd_, nullptr, TRUE);
  // Sends WM_PAINT at once, so the new picture is drawn before the call returns.
  UpdateWindow(hwnd_);
  pump();
}

bool TestWindow::pumpUntil(const std::function<bool()>& done, int rounds) {
  // Each round drains the queue before testing the condition, then waits at most 10 ms, so 100
  // rounds take about a second plus the handling time.
  for (int i = 0; i < rounds; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    // Let the system deliver what is in flight; the wait only bounds the
    // loop, no result depends on it.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return done();
}

std::vector<TestWindow::Message> TestWindow::only(UINT id) const {
  std::vector<Message> out;
  for (const auto& m : messages_) {
    if (m.id == id) out.push_back(m);
  }
  return out;
}

std::vector<WPARAM> TestWindow::virtualKeys(UINT id) const {
  std::vector<WPARAM> out;
  for (const auto& m : messages_) {
    // VK_PACKET stands for injected Unicode text, not for a physical key.
    if (m.id == id && m.wParam != VK_PACKET) out.push_back(m.wParam);
  }
  return out;
}

void TestWindow::forgetCharacter(wchar_t c) {
  std::erase_if(messages_, [c](const Message& m) { return m.id == WM_CHAR && m.wParam == static_cast<WPARAM>(c); });
}

std::wstring TestWindow::typed() const {
  std::wstring text;
  for (const auto& m : messages_) {
    // Each WM_CHAR carries one UTF-16 unit, so a character outside the basic plane arrives as two
    // and is joined here by order.
    if (m.id == WM_CHAR) text.push_back(static_cast<wchar_t>(m.wParam));
  }
  return text;
}

LRESULT CALLBACK TestWindow::procedure(HWND hwnd, UINT id, WPARAM wParam, LPARAM lParam) {
  if (id == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    // Recording comes before any handling, so system keys swallowed below are still listed.
    if (isRecorded(id)) self->messages_.push_back({id, wParam, lParam});
    if (id == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      if (self->painter_) self->painter_(dc, client);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // Keys must reach the window as they are: no system menu on Alt or F10.
    if (id == WM_SYSKEYDOWN || id == WM_SYSKEYUP || id == WM_SYSCHAR) return 0;
    // Claims the erase as done, leaving the whole surface to the painter.
    if (id == WM_ERASEBKGND) return 1;
  }
  return DefWindowProcW(hwnd, id, wParam, lParam);
}

}  // namespace velanto::test
