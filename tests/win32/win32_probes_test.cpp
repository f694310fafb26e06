#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_probes.h"

namespace velanto::platform::win32 {
namespace {

// What the probes answer, through the commands that carry them, is in the
// Windows command tests; here, what cannot be seen from there.
TEST(Win32Probes, NormalDesktopInFrontIsNotTheSecureDesktopAndLeavesNoHandle) {
  Win32Probes probes;
  EXPECT_FALSE(probes.secureDesktopActive());

  // A freed handle slot is the next one handed out: if a probe kept its
  // desktop handle, the slot freed here would be taken and the next handle
  // would be another. (Wine answers 0 for the process's handle count, so the
  // slot is what shows a leak there; on Windows the count does too.)
  HANDLE marker = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(CloseHandle(marker));
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(probes.secureDesktopActive());
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  HANDLE next = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(next, nullptr);
  CloseHandle(next);
  EXPECT_EQ(next, marker);
  EXPECT_EQ(after, before);
}

// A process attached to a window station that is not the interactive one
// cannot open the input desktop, just as a process of the user's session
// cannot while the secure desktop is in front: the probe answers true.
TEST(Win32Probes, InputDesktopOutOfReachCountsAsSecureDesktop) {
  HWINSTA original = GetProcessWindowStation();
  ASSERT_NE(original, nullptr);
  HWINSTA hidden = CreateWindowStationW(L"velanto-probe-test", 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_NE(hidden, nullptr) << GetLastError();
  ASSERT_TRUE(SetProcessWindowStation(hidden)) << GetLastError();

  Win32Probes probes;
  const bool answer = probes.secureDesktopActive();

  ASSERT_TRUE(SetProcessWindowStation(original));
  CloseWindowStation(hidden);
  EXPECT_TRUE(answer);
  // Back on the interactive window station, the normal desktop is in front.
  EXPECT_FALSE(probes.secureDesktopActive());
}

}  // namespace
}  // namespace velanto::platform::win32
