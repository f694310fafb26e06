#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/local_input.h"

namespace velanto::platform::x11 {

// The person's own pointer and keys as the X server sees them: XInput2 raw
// events of every device, on a connection and thread of its own. Each raw
// event names the device it came from; what this program injects comes
// through XTest, whose events the server hands over as coming from the
// virtual core XTEST devices, so those are left out and everything else (a
// mouse, a touchpad, a keyboard, another master's devices) is the person's.
class X11LocalInputMonitor final : public LocalInputMonitor {
 public:
  // `display`: the X display to watch; empty for the default one.
  explicit X11LocalInputMonitor(const std::string& display = {});
  ~X11LocalInputMonitor() override;
  X11LocalInputMonitor(const X11LocalInputMonitor&) = delete;
  X11LocalInputMonitor& operator=(const X11LocalInputMonitor&) = delete;

  std::optional<Clock::time_point> lastLocalActivity() override;
  // False when the display could not be opened or has no XInput 2.2.
  bool tellsLocalFromInjected() const override { return watching_; }

  // Local events seen so far (for tests: an ordering point without sleeps).
  unsigned long long localEventsSeen() const { return seen_.load(std::memory_order_acquire); }

 private:
  void run(void* display, int opcode);

  std::atomic<Clock::rep> last_{0};  // ticks since the clock's epoch; 0: none yet
  std::atomic<unsigned long long> seen_{0};
  std::atomic<bool> stopping_{false};
  bool watching_ = false;
  int wake_[2] = {-1, -1};  // a pipe that ends the thread's wait
  std::thread thread_;
};

}  // namespace velanto::platform::x11
