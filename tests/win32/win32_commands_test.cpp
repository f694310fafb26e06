// The native commands on the Windows platform layer: the portable dispatcher
// and bodies with the real monitors, SendInput and the secure-desktop probe.
#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "platform/win32/win32_input_synthesizer.h"
#include "platform/win32/win32_probes.h"
#include "platform/win32/win32_screen_capturer.h"
#include "state/session_guard.h"
#include "test_window.h"

namespace velanto::platform::win32 {
namespace {

using test::TestWindow;

class NoShell final : public commands::ShellHost {
 public:
  void emitToAll(std::string_view, const nlohmann::ordered_json&) override {}
  commands::IndicatorWindow* findIndicator() override { return nullptr; }
  std::optional<std::int32_t> primaryMonitorWidth() override { return std::nullopt; }
};

class Win32Commands : public ::testing::Test {
 protected:
  static constexpr RECT kArea{300, 200, 300 + 360, 200 + 240};

  void SetUp() override {
    window_ = std::make_unique<TestWindow>(kArea);
    ASSERT_NE(window_->handle(), nullptr);
    ASSERT_TRUE(window_->bringToFront());
    guard_.approve("s-1", "Técnico");
    window_->clear();
  }

  Result<std::string> apply(const char* commandJson) {
    return dispatcher_.dispatch("apply_remote_input", {{"command", nlohmann::json::parse(commandJson)}});
  }

  // Everything sent before is delivered once a sentinel character arrives.
  void drain() {
    ASSERT_TRUE(apply(R"({"type":"type_text","text":"~"})"));
    ASSERT_TRUE(window_->pumpUntil([&] { return window_->typed().find(L'~') != std::wstring::npos; }));
    window_->forgetCharacter(L'~');
  }

  std::vector<WPARAM> keys(UINT id) const { return window_->virtualKeys(id); }

  Win32ScreenCapturer capturer_;
  Win32InputSynthesizer synthesizer_;
  Win32Probes probes_;
  state::SessionGuard guard_;
  NoShell shell_;
  commands::CommandDispatcher dispatcher_{guard_, shell_, {capturer_, synthesizer_, probes_}};
  std::unique_ptr<TestWindow> window_;
};

TEST_F(Win32Commands, ProbesAnswerTheWindowsRecords) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dispatcher_.dispatch("get_platform_info", nlohmann::json::object()).value(), R"({"os":"windows"})");
    EXPECT_EQ(dispatcher_.dispatch("check_permissions", nlohmann::json::object()).value(),
              R"({"os":"windows","screen_recording":true,"accessibility":true,"all_granted":true})");
    EXPECT_EQ(dispatcher_.dispatch("check_windows_uac", nlohmann::json::object()).value(), "false");
  }
}

TEST_F(Win32Commands, PointerCommandsLandOnThePrimaryMonitorsPixels) {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  ASSERT_TRUE(apply(R"({"type":"mouse_move","x":0.5,"y":0.5,"normalized":true})"));
  POINT at{};
  ASSERT_TRUE(GetCursorPos(&at));
  EXPECT_EQ(at.x, width / 2);
  EXPECT_EQ(at.y, height / 2);

  // Offsets from the monitor's corner, halves away from zero: 20.5 -> 21.
  const std::string click = R"({"type":"mouse_click","button":"RIGHT","x":)" + std::to_string(kArea.left + 20) +
                            R"(.5,"y":)" + std::to_string(kArea.top + 30) + ".4}";
  ASSERT_TRUE(apply(click.c_str()));
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_RBUTTONUP).empty(); }));
  ASSERT_EQ(window_->only(WM_RBUTTONDOWN).size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(window_->only(WM_RBUTTONDOWN)[0].lParam), 21);
  EXPECT_EQ(GET_Y_LPARAM(window_->only(WM_RBUTTONDOWN)[0].lParam), 30);

  // A drag: the button stays down from one command to the next.
  window_->clear();
  const std::string down = R"({"type":"mouse_down","button":"left","x":)" + std::to_string(kArea.left + 10) +
                           R"(,"y":)" + std::to_string(kArea.top + 10) + "}";
  const std::string up = R"({"type":"mouse_up","button":"left","x":)" + std::to_string(kArea.left + 200) +
                         R"(,"y":)" + std::to_string(kArea.top + 100) + "}";
  ASSERT_TRUE(apply(down.c_str()));
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_LBUTTONDOWN).empty(); }));
  EXPECT_TRUE(window_->only(WM_LBUTTONUP).empty());
  ASSERT_TRUE(apply(up.c_str()));
  ASSERT_TRUE(window_->pumpUntil([&] { return !window_->only(WM_LBUTTONUP).empty(); }));
  EXPECT_EQ(GET_X_LPARAM(window_->only(WM_LBUTTONUP)[0].lParam), 200);
}

TEST_F(Win32Commands, ScrollIsLimitedTo20NotchesVerticalFirst) {
  const std::string move = R"({"type":"mouse_move","x":)" + std::to_string(kArea.left + 50) + R"(,"y":)" +
                           std::to_string(kArea.top + 50) + "}";
  ASSERT_TRUE(apply(move.c_str()));
  ASSERT_TRUE(apply(R"({"type":"mouse_scroll","dx":5,"dy":100})"));
  drain();
  const auto vertical = window_->only(WM_MOUSEWHEEL);
  const auto horizontal = window_->only(WM_MOUSEHWHEEL);
  ASSERT_EQ(vertical.size(), 20u);
  ASSERT_EQ(horizontal.size(), 5u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(vertical[0].wParam), -120);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(horizontal[0].wParam), 120);
  std::size_t firstVertical = 0, firstHorizontal = 0;
  for (std::size_t i = 0; i < window_->messages().size(); ++i) {
    const UINT id = window_->messages()[i].id;
    if (id == WM_MOUSEWHEEL && firstVertical == 0) firstVertical = i + 1;
    if (id == WM_MOUSEHWHEEL && firstHorizontal == 0) firstHorizontal = i + 1;
  }
  EXPECT_LT(firstVertical, firstHorizontal);
}

TEST_F(Win32Commands, KeyCommandsReachTheFocusedWindow) {
  ASSERT_TRUE(apply(R"({"type":"key_combo","keys":["ctrl","shift","esc"]})"));
  drain();
  EXPECT_EQ(keys(WM_KEYDOWN), (std::vector<WPARAM>{VK_CONTROL, VK_SHIFT, VK_ESCAPE}));
  EXPECT_EQ(keys(WM_KEYUP), (std::vector<WPARAM>{VK_ESCAPE, VK_SHIFT, VK_CONTROL}));

  // A key pressed with "down" does not outlive its command.
  window_->clear();
  ASSERT_TRUE(apply(R"({"type":"key_event","key":"F5","state":"down"})"));
  drain();
  EXPECT_EQ(keys(WM_KEYDOWN), std::vector<WPARAM>{VK_F5});
  EXPECT_EQ(keys(WM_KEYUP), std::vector<WPARAM>{VK_F5});

  window_->clear();
  ASSERT_TRUE(apply(R"({"type":"key_event","key":"é","state":"down"})"));
  ASSERT_TRUE(apply(R"({"type":"type_text","text":"hola\tmundo ñ € 😀\n"})"));
  drain();
  EXPECT_EQ(window_->typed(), L"éhola\tmundo ñ € \U0001F600\r");

  // Text with a NUL types nothing.
  window_->clear();
  EXPECT_FALSE(dispatcher_.dispatch("apply_remote_input",
                                    {{"command", {{"type", "type_text"}, {"text", std::string("ab\0c", 4)}}}}));
  drain();
  EXPECT_EQ(window_->typed(), L"");
}

TEST_F(Win32Commands, CaptureRunsOnTheRealMonitor) {
  // Arguments arrive from the page as JSON text.
  auto frame = dispatcher_.dispatchText("capture_screen_frame", R"({"maxWidth":0})");
#if defined(VELANTO_WITHOUT_JPEG)
  // This build has no JPEG encoder: the capture itself worked when the
  // failure is the encoder's.
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "Error codificando JPEG: libjpeg no está disponible en esta compilación");
#else
  ASSERT_TRUE(frame) << frame.error();
  const auto answer = nlohmann::json::parse(frame.value());
  EXPECT_EQ(answer["width"], GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(answer["monitor_width"], GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(answer["height"], GetSystemMetrics(SM_CYSCREEN));
#endif

  guard_.clear();
  EXPECT_EQ(dispatcher_.dispatch("capture_screen_frame", nlohmann::json::object()).error(),
            "La sesión no está activa. No se pueden enviar acciones ni capturas.");
}

}  // namespace
}  // namespace velanto::platform::win32
