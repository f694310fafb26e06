#pragma once

#include <atomic>
#include <thread>

#include "platform/local_input.h"

namespace velanto::platform::win32 {

// The person's own pointer and keys on Windows: low-level mouse and keyboard
// hooks on a thread of their own (they need its message loop). Windows marks
// every event that SendInput made (this program's injection, or any other
// program's) with LLMHF_INJECTED / LLKHF_INJECTED; those are left out and
// everything else is the person's. The hooks only look: every event is
// passed on unchanged.
class Win32LocalInputMonitor final : public LocalInputMonitor {
 public:
  Win32LocalInputMonitor();
  ~Win32LocalInputMonitor() override;
  Win32LocalInputMonitor(const Win32LocalInputMonitor&) = delete;
  Win32LocalInputMonitor& operator=(const Win32LocalInputMonitor&) = delete;

  std::optional<Clock::time_point> lastLocalActivity() override;
  bool tellsLocalFromInjected() const override { return hooked_.load(std::memory_order_acquire); }

  // Called by the hooks for one event that was not injected.
  void noteLocal();

 private:
  void run();

  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> hooked_{false};
  std::atomic<unsigned long> threadId_{0};
  std::thread thread_;
};

}  // namespace velanto::platform::win32
