// The native commands on the Windows platform layer: the portable dispatcher
// and bodies with the real monitors, SendInput and the secure-desktop probe.
#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_size.h"
#include "commands/command_dispatcher.h"
#include "platform/win32/win32_input_synthesizer.h"
#include "platform/win32/win32_probes.h"
#include "platform/win32/win32_screen_capturer.h"
#include "state/session_guard.h"
#include "frame_check.h"
#include "test_window.h"

namespace velanto::platform::win32 {
namespace {

using test::TestWindow;

// Stands in for the shell when the dispatcher is built: events sent to it are dropped, and there
// is no indicator window or monitor width to find. A command that needs one of these gets the
// empty answer.
class NoShell final : public commands::ShellHost {
 public:
  void emitToAll(std::string_view, const nlohmann::ordered_json&) override {}
  commands::IndicatorWindow* findIndicator() override { return nullptr; }
  std::optional<std::int32_t> primaryMonitorWidth() override { return std::nullopt; }
};

// Runs each test through the whole path: JSON goes into the dispatcher, real input and capture
// happen on the desktop, and the test window's messages or the answer text are compared. Every
// test gets its own window, guard and dispatcher.
class Win32Commands : public ::testing::Test {
 protected:
  // Left, top, right and bottom in desktop pixels, so 360 wide and 240 high. The tests add offsets
  // to left and top and expect those same offsets back as client coordinates.
  static constexpr RECT kArea{300, 200, 300 + 360, 200 + 240};

  void SetUp() override {
    window_ = std::make_unique<TestWindow>(kArea);
    ASSERT_NE(window_->handle(), nullptr);
    ASSERT_TRUE(window_->bringToFront());
    // Capture is refused without an active session, as the end of the capture test shows, so the
    // approval has to come before any test body.
    guard_.approve("s-1", "Técnico");
    // Showing and focusing the window may already have brought messages; the tests count from an
    // empty record.
    window_->clear();
  }

  // Wraps the command in the argument object the dispatcher takes. The text must be valid JSON,
  // because parse() throws on anything else.
  Result<std::string> apply(const char* commandJson) {
    return dispatcher_.dispatch("apply_remote_input", {{"command", nlohmann::json::parse(commandJson)}});
  }

  // Everything sent before is delivered once a sentinel character arrives.
  void drain() {
    // The sentinel takes the same route as the commands under test and so queues behind their
    // input. A failed ASSERT here leaves only drain(); the calling test carries on.
    ASSERT_TRUE(apply(R"({"type":"type_text","text":"~"})"));
    ASSERT_TRUE(window_->pumpUntil([&] { return window_->typed().find(L'~') != std::wstring::npos; }));
    // Every tilde is dropped, so a test that uses drain() cannot check for a tilde of its own.
    window_->forgetCharacter(L'~');
  }

  std::vector<WPARAM> keys(UINT id) const { return window_->virtualKeys(id); }

  Win32ScreenCapturer capturer_;
  Win32InputSynthesizer synthesizer_;
  Win32Probes probes_;
  state::SessionGuard guard_;
  NoShell shell_;
  // Declared after the members it is built from: members are initialised in this order and
  // destroyed in reverse.
  commands::CommandDispatcher dispatcher_{guard_, shell_, {capturer_, synthesizer_, probes_}};
  std::unique_ptr<TestWindow> window_;
};

TEST_F(Win32Commands, ProbesAnswerTheWindowsRecords) {
  // The second round shows that asking once does not change the answers.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dispatcher_.dispatch("get_platform_info", nlohmann::json::object()).value(), R"({"os":"windows"})");
    EXPECT_EQ(dispatcher_.dispatch("check_permissions", nlohmann::json::object()).value(),
              R"({"os":"windows","screen_recording":true,"accessibility":true,"all_granted":true})");
    EXPECT_EQ(dispatcher_.dispatch("check_windows_uac", nlohmann::json::object()).value(), "false");
  }
}

TEST_F(Win32Commands, PointerCommandsLandOnThePrimaryMonitorsPixels) {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  // Half of each side: on a 1920 by 1080 monitor the pointer should stand at 960, 540.
  ASSERT_TRUE(apply(R"({"type":"mouse_move","x":0.5,"y":0.5,"normalized":true})"));
  POINT at{};
  ASSERT_TRUE(GetCursorPos(&at));
  EXPECT_EQ(at.x, width / 2);
  EXPECT_EQ(at.y, height / 2);

  // Offsets from the monitor's corner, halves away from zero: 20.5 -> 21.
  const std::string click = R"({"type":"mouse_click","button":"RIGHT","x":)" + std::to_string(kArea.left + 20) +
                            R"(.5,"y":)" + std::to_string(kArea.top + 30) + ".4}";
  // The command carries x 320.5 and y 230.4. They round to 321 and 230, which the window at 300,
  // 200 sees as 21 and 30. The button name in capitals must be accepted too.
  ASSERT_TRUE(apply(click.c_str()));
  // The release is the last message of a click, so the press has been recorded by the time it
  // arrives.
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
  // The release carries its own position, 500 on the desktop, and must land there and not where
  // the button went down.
  EXPECT_EQ(GET_X_LPARAM(window_->only(WM_LBUTTONUP)[0].lParam), 200);
}

TEST_F(Win32Commands, ScrollIsLimitedTo20NotchesVerticalFirst) {
  const std::string move = R"({"type":"mouse_move","x":)" + std::to_string(kArea.left + 50) + R"(,"y":)" +
                           std::to_string(kArea.top + 50) + "}";
  // Windows may send wheel input to the window under the pointer instead of the focused one, so
  // the pointer is put over the window first.
  ASSERT_TRUE(apply(move.c_str()));
  // 100 vertical notches are cut to 20, while 5 horizontal ones are under the limit and pass
  // whole.
  ASSERT_TRUE(apply(R"({"type":"mouse_scroll","dx":5,"dy":100})"));
  drain();
  const auto vertical = window_->only(WM_MOUSEWHEEL);
  const auto horizontal = window_->only(WM_MOUSEHWHEEL);
  ASSERT_EQ(vertical.size(), 20u);
  ASSERT_EQ(horizontal.size(), 5u);
  // A positive dy moves the content down, which Windows reports as a negative wheel delta; a
  // positive dx goes right and stays positive.
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(vertical[0].wParam), -120);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(horizontal[0].wParam), 120);
  std::size_t firstVertical = 0, firstHorizontal = 0;
  for (std::size_t i = 0; i < window_->messages().size(); ++i) {
    const UINT id = window_->messages()[i].id;
    // Positions are stored plus one so that 0 can mean "not seen yet", even when the wheel message
    // is the very first one.
    if (id == WM_MOUSEWHEEL && firstVertical == 0) firstVertical = i + 1;
    if (id == WM_MOUSEHWHEEL && firstHorizontal == 0) firstHorizontal = i + 1;
  }
  EXPECT_LT(firstVertical, firstHorizontal);
}

TEST_F(Win32Commands, KeyCommandsReachTheFocusedWindow) {
  ASSERT_TRUE(apply(R"({"type":"key_combo","keys":["ctrl","shift","esc"]})"));
  drain();
  EXPECT_EQ(keys(WM_KEYDOWN), (std::vector<WPARAM>{VK_CONTROL, VK_SHIFT, VK_ESCAPE}));
  // Releases run in the reverse order of the presses, so the modifiers are still down when Escape
  // goes up.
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
  // Both commands add to one text because nothing is cleared between them. The line feed goes as
  // Return, whose character is a carriage return, and the emoji arrives as two UTF-16 units.
  EXPECT_EQ(window_->typed(), L"éhola\tmundo ñ € \U0001F600\r");

  // Text with a NUL types nothing.
  window_->clear();
  // The explicit length keeps the NUL and the c after it in the string; without it the text would
  // end at "ab".
  EXPECT_FALSE(dispatcher_.dispatch("apply_remote_input",
                                    {{"command", {{"type", "type_text"}, {"text", std::string("ab\0c", 4)}}}}));
  drain();
  // Not even the "ab" in front of the NUL may arrive.
  EXPECT_EQ(window_->typed(), L"");
}

// A known picture on the desktop: four flat colours in the window's quadrants.
constexpr COLORREF kQuadrants[4] = {RGB(220, 30, 30), RGB(30, 200, 40), RGB(20, 40, 210), RGB(240, 230, 20)};

// Numbers the quarters left to right, then top to bottom: the parity of i picks the column, i < 2
// the row. For kArea the middle is 480, 320, so quadrant 3 is {480, 320, 660, 440}. It serves
// client coordinates when painting and desktop coordinates when checking.
RECT quadrant(const RECT& area, int i) {
  const LONG midX = (area.left + area.right) / 2, midY = (area.top + area.bottom) / 2;
  return {i % 2 == 0 ? area.left : midX, i < 2 ? area.top : midY, i % 2 == 0 ? midX : area.right,
          i < 2 ? midY : area.bottom};
}

void paintQuadrants(HDC dc, const RECT& client) {
  for (int i = 0; i < 4; ++i) {
    const RECT part = quadrant(client, i);
    HBRUSH brush = CreateSolidBrush(kQuadrants[i]);
    FillRect(dc, &part, brush);
    // The window can be painted many times, and each brush not deleted would stay allocated as a
    // GDI object.
    DeleteObject(brush);
  }
}

// Whether the primary monitor shows the quadrants' colours at their centres.
bool screenShows(ScreenCapturer& capturer, const RECT& area) {
  auto monitors = capturer.listMonitors();
  if (!monitors) return false;
  for (auto& monitor : monitors.value()) {
    auto primary = monitor->isPrimary();
    if (!primary || !primary.value()) continue;
    auto picture = monitor->capture();
    // A failed capture counts as "not shown yet", so the pumpUntil() around this function simply
    // tries again.
    if (!picture) return false;
    const CapturedPicture& p = picture.value();
    for (int i = 0; i < 4; ++i) {
      const RECT q = quadrant(area, i);
      // Four bytes per pixel, rows without padding. Desktop coordinates index the picture directly
      // because the primary monitor's corner is at 0, 0. The centre of quadrant 0 of kArea is 390,
      // 260; in a picture 1920 wide that is pixel 260 * 1920 + 390 = 499590.
      const std::uint8_t* px = p.data + (static_cast<std::size_t>((q.top + q.bottom) / 2) * p.width + (q.left + q.right) / 2) * 4;
      const COLORREF seen = p.order == PixelOrder::Bgra ? RGB(px[2], px[1], px[0]) : RGB(px[0], px[1], px[2]);
      // Compared exactly, since this picture has not been through the JPEG encoder.
      if (seen != kQuadrants[i]) return false;
    }
    return true;
  }
  return false;
}

// The stream's frames and a bot's screenshot run through the command, the GDI
// capture and the encoder of this build: the answer is a frame with the frame
// settings whose pixels are the screen's within the JPEG error.
TEST_F(Win32Commands, CaptureAndBotScreenshotAnswerTheScreenAsJpegFrames) {
  window_->repaint(paintQuadrants);
  // Painting reaches the screen some time after the request. Waiting on the raw capture keeps a
  // late paint from looking like an encoding error further down.
  ASSERT_TRUE(window_->pumpUntil([&] { return screenShows(capturer_, kArea); }))
      << "the window's colours never reached the screen";
  const auto screenWidth = static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN));
  const auto screenHeight = static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN));

  struct Request {
    const char* name;
    const char* args;  // as the page sends them, JSON text
    std::uint32_t maxWidth;
    // The quality expected in the frame. The last request names none, so its 88 checks the
    // default.
    int quality;
  };
  const Request requests[] = {
      {"stream frame", R"({"maxWidth":2560,"quality":88})", 2560, 88},
      {"bot screenshot", R"({"maxWidth":1600,"quality":82})", 1600, 82},
      {"full size, default quality", R"({"maxWidth":0})", 0, 88},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    auto frame = dispatcher_.dispatchText("capture_screen_frame", r.args);
    ASSERT_TRUE(frame) << frame.error();
    const auto answer = nlohmann::json::parse(frame.value());
    // The expected size comes from shrunkSize itself, so this checks that the command applies the
    // limit, not the arithmetic behind it.
    const auto [width, height] = capture::shrunkSize(screenWidth, screenHeight, r.maxWidth);
    EXPECT_EQ(answer["width"], width);
    EXPECT_EQ(answer["height"], height);
    // The monitor's size is reported in full even when the frame is shrunk.
    EXPECT_EQ(answer["monitor_width"], screenWidth);
    EXPECT_EQ(answer["monitor_height"], screenHeight);
    EXPECT_EQ(answer["content_type"], "image/jpeg");
    const std::string data = answer["data_base64"];
    EXPECT_TRUE(test::followsFrameSettings(data, static_cast<int>(width), static_cast<int>(height), r.quality));

    const auto picture = test::decodeFrame(data);
    ASSERT_TRUE(picture) << "data_base64 is not a JPEG stream";
    ASSERT_EQ(picture->width, static_cast<int>(width));
    ASSERT_EQ(picture->height, static_cast<int>(height));
    // Each quadrant, 16 screen pixels in from its edges (where the coding
    // error rings and a shrink blends the neighbours), decodes to its colour.
    const double scale = static_cast<double>(width) / screenWidth;
    for (int i = 0; i < 4; ++i) {
      const RECT q = quadrant(kArea, i);
      // Screen positions are scaled into the frame. With a 1920 pixel screen shrunk to 1600,
      // quadrant 0 runs from (300 + 16) * 0.833 = 263 to (480 - 16) * 0.833 = 386.
      const int x0 = static_cast<int>((q.left + 16) * scale), x1 = static_cast<int>((q.right - 16) * scale);
      const int y0 = static_cast<int>((q.top + 16) * scale), y1 = static_cast<int>((q.bottom - 16) * scale);
      const int want[3] = {GetRValue(kQuadrants[i]), GetGValue(kQuadrants[i]), GetBValue(kQuadrants[i])};
      // Keeping only the largest error gives one failure per quadrant instead of one per pixel.
      int worst = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          for (int c = 0; c < 3; ++c) {
            const int off = std::abs(picture->at(x, y)[c] - want[c]);
            if (off > worst) worst = off;
          }
        }
      }
      EXPECT_LE(worst, 6) << "quadrant " << i << " at (" << x0 << ", " << y0 << ") differs by up to " << worst;
    }
  }

  // Ends the session approved in SetUp. This stays last, since the captures above need the session
  // active.
  guard_.clear();
  EXPECT_EQ(dispatcher_.dispatch("capture_screen_frame", nlohmann::json::object()).error(),
            "La sesión no está activa. No se pueden enviar acciones ni capturas.");
}

}  // namespace
}  // namespace velanto::platform::win32
