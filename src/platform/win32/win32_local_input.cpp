/*
 * Records when the person last used the mouse or keyboard. The constructor claims the process-wide
 * pointer and starts a thread that installs both hooks and pumps messages. Windows calls the hooks
 * on that thread, and they stamp the time through noteLocal(), which lastLocalActivity() reads
 * back through an atomic. The destructor ends the loop, joins the thread and then clears the
 * pointer.
 */
#include "platform/win32/win32_local_input.h"

#include <windows.h>

#include <future>

namespace velanto::platform::win32 {
namespace {

// Hook procedures get no context: the one monitor of the process is kept here.
std::atomic<Win32LocalInputMonitor*> g_monitor{nullptr};

LRESULT CALLBACK onMouse(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
    if ((event->flags & (LLMHF_INJECTED | LLMHF_LOWER_IL_INJECTED)) == 0) {
      if (Win32LocalInputMonitor* monitor = g_monitor.load(std::memory_order_acquire)) monitor->noteLocal();
    }
  }
  return CallNextHookEx(nullptr, code, message, data);
}

LRESULT CALLBACK onKey(int code, WPARAM message, LPARAM data) {
  // Releases do not count, but the repeats of a held key arrive as further key-downs and do.
  if (code == HC_ACTION && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    if ((event->flags & (LLKHF_INJECTED | LLKHF_LOWER_IL_INJECTED)) == 0) {
      if (Win32LocalInputMonitor* monitor = g_monitor.load(std::memory_order_acquire)) monitor->noteLocal();
    }
  }
  return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

Win32LocalInputMonitor::Win32LocalInputMonitor() {
  Win32LocalInputMonitor* none = nullptr;
  // One monitor a process: a second one watches nothing.
  if (!g_monitor.compare_exchange_strong(none, this)) return;
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread([this, &started] {
    threadId_.store(GetCurrentThreadId(), std::memory_order_release);
    // The thread's message queue exists before anyone posts its quit.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    started.set_value();
    run();
  });
  // The wait keeps the promise, captured by reference, alive until it is set, and the destructor
  // can then rely on a stored thread id and an existing queue.
  ready.wait();
}

Win32LocalInputMonitor::~Win32LocalInputMonitor() {
  if (thread_.joinable()) {
    PostThreadMessageW(threadId_.load(std::memory_order_acquire), WM_QUIT, 0, 0);
    thread_.join();
  }
  Win32LocalInputMonitor* self = this;
  // A second monitor fails this exchange, so its end leaves the first one registered.
  g_monitor.compare_exchange_strong(self, nullptr);
}

void Win32LocalInputMonitor::noteLocal() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

std::optional<LocalInputMonitor::Clock::time_point> Win32LocalInputMonitor::lastLocalActivity() {
  const Clock::rep ticks = last_.load(std::memory_order_acquire);
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void Win32LocalInputMonitor::run() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, onMouse, module, 0);
  HHOOK keys = SetWindowsHookExW(WH_KEYBOARD_LL, onKey, module, 0);
  // True needs both hooks; with only one, its events are still noted. The constructor may return
  // before this store, so the answer can be false at first.
  hooked_.store(mouse != nullptr && keys != nullptr, std::memory_order_release);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (mouse) UnhookWindowsHookEx(mouse);
  if (keys) UnhookWindowsHookEx(keys);
}

}  // namespace velanto::platform::win32
