// The capturer keeps its display connection and shared-memory image between
// captures. These tests hold it to what that must not change: a new layout is
// seen at the next capture, nothing is held past a change of size, a picture
// still held is never written under, a broken connection is replaced, and
// a thousand captures leave no X resource, segment or memory behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "capture/capture_frame.h"
#include "platform/monitor_choice.h"
#include "fakes/jpeg_inspect.h"
#include "platform/x11/x11_screen_capturer.h"
// X headers last: their macros (None, Bool, Status) clash with the test framework.
#include "x11/x11_test_support.h"
#include <X11/extensions/XRes.h>

namespace velanto {
namespace {

using platform::x11::X11ScreenCapturer;
using x11test::ScopedMonitors;
using x11test::TestDisplay;
using x11test::TestWindow;

// Shared-memory segments made by this process that still exist, by id: the
// same id across captures is one segment used again, a new id one made anew.
std::set<long long> liveSegmentsOfThisProcess() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::set<long long> ids;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) ids.insert(id);
  }
  return ids;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool hasXRes(Display* d) {
  int eventBase = 0, errorBase = 0;
  return XResQueryExtension(d, &eventBase, &errorBase);
}

// The connections of this process other than the test's own (which owns
// `mine`), by their resource base.
std::set<XID> capturerClients(Display* d, XID mine) {
  std::set<XID> bases;
  XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(d, 1, &all, &n, &ids) != Success) return bases;
  for (long i = 0; i < n; ++i)
    if (XResGetClientPid(&ids[i]) == getpid()) bases.insert(ids[i].spec.client);
  XResClientIdsDestroy(n, ids);
  int count = 0;
  XResClient* clients = nullptr;
  if (XResQueryClients(d, &count, &clients) != 0) {  // these two answer non-zero on success
    for (int i = 0; i < count; ++i)
      if ((mine & ~clients[i].resource_mask) == clients[i].resource_base) bases.erase(clients[i].resource_base);
    XFree(clients);
  }
  return bases;
}

// Resources the server holds for the client whose ids start at base.
long resourcesOf(Display* d, XID base) {
  int n = 0;
  XResType* types = nullptr;
  if (XResQueryClientResources(d, base, &n, &types) == 0) return -1;
  long total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<long>(types[i].count);
  XFree(types);
  return total;
}

struct Rgb {
  std::uint8_t r, g, b;
};

Rgb pixel(const platform::CapturedPicture& p, unsigned x, unsigned y) {
  const std::uint8_t* px = p.data + (static_cast<std::size_t>(y) * p.width + x) * 4;
  return p.order == platform::PixelOrder::Bgra ? Rgb{px[2], px[1], px[0]} : Rgb{px[0], px[1], px[2]};
}

Result<platform::CapturedPicture> captureChosen(X11ScreenCapturer& capturer) {
  auto monitor = platform::selectMonitor(capturer);
  if (!monitor.ok()) return fail(monitor.error());
  return monitor.value()->capture();
}

TEST(X11KeptCapture, OneConnectionAndOneSegmentServeCapturesAndAHeldPictureIsNeverWrittenUnder) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 220, 30, 30);

  X11ScreenCapturer capturer;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(captureChosen(capturer).ok());
  const std::set<long long> kept = liveSegmentsOfThisProcess();
  ASSERT_EQ(kept.size(), 1u);
  if (hasXRes(display.get())) {
    EXPECT_EQ(capturerClients(display.get(), window.id()).size(), 1u);
  }

  Result<platform::CapturedPicture> first = captureChosen(capturer);
  ASSERT_TRUE(first.ok());
  window.fill(0, 0, w, h, 30, 30, 220);
  Result<platform::CapturedPicture> second = captureChosen(capturer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(pixel(first.value(), w / 2, h / 2).r, 220) << "the held picture was overwritten by the next capture";
  EXPECT_EQ(pixel(second.value(), w / 2, h / 2).b, 220);
  const std::set<long long> both = liveSegmentsOfThisProcess();
  EXPECT_EQ(both.size(), 2u) << "the second capture went into the segment the first still holds";

  first = fail("released");
  second = fail("released");
  ASSERT_TRUE(captureChosen(capturer).ok());
  const std::set<long long> after = liveSegmentsOfThisProcess();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(both.contains(*after.begin())) << "the kept image is used again once no picture holds it";

  capturer.release();
  EXPECT_EQ(liveSegmentsOfThisProcess().size(), 0u);
  // The server drops a closed connection when it next reads from it.
  if (hasXRes(display.get())) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = capturerClients(display.get(), window.id()).empty();
      if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the connection outlived release()";
  }
}

TEST(X11KeptCapture, ALayoutChangeIsSeenAtTheNextCaptureAndTheSegmentIsRemadeForTheNewSize) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w / 2, h, 200, 30, 30);
  window.fill(w / 2, 0, w - w / 2, h, 30, 30, 200);
  const std::string half = std::to_string(w / 2) + "x" + std::to_string(h);

  X11ScreenCapturer capturer;
  Result<capture::CapturedFrame> whole = capture::captureScreenFrame(capturer, 0, 90);
  ASSERT_TRUE(whole.ok()) << whole.error();
  const std::uint32_t wholeWidth = whole.value().width;
  const std::set<long long> forWhole = liveSegmentsOfThisProcess();
  ASSERT_EQ(forWhole.size(), 1u);
  {
    ScopedMonitors monitors({{"velanto-left", half + "+0+0"}, {"*velanto-right", half + "+" + std::to_string(w / 2) + "+0"}});
    ASSERT_TRUE(monitors.ok());
    Result<capture::CapturedFrame> right = capture::captureScreenFrame(capturer, 0, 90);
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_EQ(right.value().width, static_cast<std::uint32_t>(w / 2));
    auto decoded = testing::decodeJpeg(*testing::decodeBase64(right.value().dataBase64));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NEAR(decoded->at(decoded->width / 2, decoded->height / 2)[2], 200, 8) << "the new primary monitor is shown";
    // Remade for the new size, the old one gone, on the same connection.
    const std::set<long long> forHalf = liveSegmentsOfThisProcess();
    ASSERT_EQ(forHalf.size(), 1u);
    EXPECT_NE(*forHalf.begin(), *forWhole.begin());
    if (hasXRes(display.get())) {
      EXPECT_EQ(capturerClients(display.get(), window.id()).size(), 1u);
    }
  }
  Result<capture::CapturedFrame> back = capture::captureScreenFrame(capturer, 0, 90);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().width, wholeWidth);
  EXPECT_EQ(liveSegmentsOfThisProcess().size(), 1u);
}

TEST(X11KeptCapture, ABrokenConnectionIsReplacedWhenTheServerComesBack) {
  std::string number;
  {
    x11test::PrivateXServer first("320x240x24");
    if (first.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    number = first.display().substr(1);
    x11test::ScopedDisplayEnv onServer(first.display());
    X11ScreenCapturer capturer;
    ASSERT_TRUE(capture::captureScreenFrame(capturer, 0, 80).ok());

    first.stop();
    Result<capture::CapturedFrame> lost = capture::captureScreenFrame(capturer, 0, 80);
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(lost.error().starts_with("No se pudieron listar monitores: ") ||
                lost.error().starts_with("Error capturando pantalla: "))
        << lost.error();
    EXPECT_EQ(liveSegmentsOfThisProcess().size(), 0u) << "nothing is held on a connection that broke";

    x11test::PrivateXServer second("400x300x24", number);
    ASSERT_FALSE(second.display().empty());
    Result<capture::CapturedFrame> again = capture::captureScreenFrame(capturer, 0, 80);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value().width, 400u);  // only a new connection reaches the new server
  }
}

TEST(X11KeptCapture, AThousandCapturesLeaveNoXResourceSegmentOrMemoryBehind) {
  TestDisplay display;
  VELANTO_REQUIRE_DISPLAY(display);
  if (!hasXRes(display.get())) GTEST_SKIP() << "no X-Resource extension";
  const int w = DisplayWidth(display.get(), 0), h = DisplayHeight(display.get(), 0);
  TestWindow window(display.get(), 0, 0, w, h);
  window.fill(0, 0, w, h, 90, 140, 60);
  window.fill(w / 4, h / 4, w / 2, h / 2, 250, 250, 250);

  X11ScreenCapturer capturer;
  auto frame = [&] { return capture::captureScreenFrame(capturer, 640, 80); };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(frame().ok());
  const std::set<XID> ours = capturerClients(display.get(), window.id());
  ASSERT_EQ(ours.size(), 1u) << "the capturer holds one connection";
  const XID client = *ours.begin();
  const long resources = resourcesOf(display.get(), client);
  ASSERT_GT(resources, 0);
  const long rss = residentKiB();
  const std::set<long long> segments = liveSegmentsOfThisProcess();

  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(frame().ok()) << "capture " << i;

  EXPECT_EQ(resourcesOf(display.get(), client), resources);
  EXPECT_EQ(capturerClients(display.get(), window.id()), ours) << "no further connection was opened";
  EXPECT_EQ(liveSegmentsOfThisProcess(), segments) << "the one segment was not used throughout";
  EXPECT_EQ(segments.size(), 1u);
  // One leaked JPEG of this size a capture would be tens of megabytes.
  EXPECT_LT(residentKiB() - rss, 8 * 1024) << "resident memory grew over 1000 captures";
}

}  // namespace
}  // namespace velanto
