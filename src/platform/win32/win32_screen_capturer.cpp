#include "platform/win32/win32_screen_capturer.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/win32_support.h"

namespace velanto::platform::win32 {
namespace {

Result<MONITORINFO> monitorInfo(HMONITOR handle) {
  ScopedPhysicalPixels physical;
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(handle, &info)) return fail(lastErrorText("GetMonitorInfo"));
  return info;
}

// The DIB section and the pixels it owns; freed when the last picture
// referring to it goes. It is selected into a DC only during a copy.
struct DibSection {
  HBITMAP bitmap = nullptr;
  void* bits = nullptr;
  LONG width = 0, height = 0;
  ~DibSection() {
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
};
using DibPtr = std::shared_ptr<DibSection>;

Result<DibPtr> makeSection(HDC screen, LONG width, LONG height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  auto dib = std::make_shared<DibSection>();
  dib->bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &dib->bits, nullptr, 0);
  if (dib->bitmap == nullptr || dib->bits == nullptr) return fail(lastErrorText("CreateDIBSection"));
  dib->width = width;
  dib->height = height;
  return dib;
}

}  // namespace

struct Win32ScreenCapturer::State {
  std::mutex mutex;
  HDC memory = nullptr;  // the compatible DC the copies go through
  DibPtr kept;
  Holdings counters;

  void release() {
    kept.reset();
    if (memory != nullptr) DeleteDC(memory);
    memory = nullptr;
  }

  // The section for a width x height copy: the kept one when it fits and no
  // picture still holds it, else a new one (kept for next time when none is).
  Result<DibPtr> sectionFor(HDC screen, LONG width, LONG height) {
    if (kept && (kept->width != width || kept->height != height)) kept.reset();
    if (kept && kept.use_count() == 1) return kept;
    Result<DibPtr> made = makeSection(screen, width, height);
    if (!made) return made;
    ++counters.sectionsMade;
    if (!kept) kept = made.value();
    return made;
  }

  Result<CapturedPicture> captureArea(const RECT& area) {
    const LONG width = area.right - area.left;
    const LONG height = area.bottom - area.top;
    if (width <= 0 || height <= 0) return fail("El monitor no tiene área visible");

    std::lock_guard<std::mutex> lock(mutex);
    ScopedPhysicalPixels physical;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return fail(lastErrorText("GetDC"));
    if (memory == nullptr) memory = CreateCompatibleDC(screen);
    if (memory == nullptr) {
      auto error = lastErrorText("CreateCompatibleDC");
      ReleaseDC(nullptr, screen);
      return fail(error);
    }
    Result<DibPtr> section = sectionFor(screen, width, height);
    if (!section) {
      ReleaseDC(nullptr, screen);
      return fail(section.error());
    }
    DibPtr dib = section.value();

    HGDIOBJ previous = SelectObject(memory, dib->bitmap);
    const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT);
    const DWORD copyError = copied ? 0 : GetLastError();
    GdiFlush();
    SelectObject(memory, previous);
    ReleaseDC(nullptr, screen);
    if (!copied) {
      // Whatever went wrong, the next capture starts from a new DC and section.
      release();
      return fail(errorText("BitBlt", copyError));
    }

    CapturedPicture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.order = PixelOrder::Bgra;  // BI_RGB 32-bit: blue, green, red, unused
    picture.data = static_cast<const std::uint8_t*>(dib->bits);
    picture.size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    picture.owner = std::move(dib);
    return picture;
  }
};

namespace {

class Win32Monitor final : public Monitor {
 public:
  Win32Monitor(std::shared_ptr<Win32ScreenCapturer::State> state, HMONITOR handle)
      : state_(std::move(state)), handle_(handle) {}

  Result<bool> isPrimary() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return (info.value().dwFlags & MONITORINFOF_PRIMARY) != 0;
  }
  Result<std::uint32_t> width() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return static_cast<std::uint32_t>(info.value().rcMonitor.right - info.value().rcMonitor.left);
  }
  Result<std::uint32_t> height() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return static_cast<std::uint32_t>(info.value().rcMonitor.bottom - info.value().rcMonitor.top);
  }
  Result<std::int32_t> left() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return static_cast<std::int32_t>(info.value().rcMonitor.left);
  }
  Result<std::int32_t> top() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return static_cast<std::int32_t>(info.value().rcMonitor.top);
  }
  Result<CapturedPicture> capture() const override {
    auto info = monitorInfo(handle_);
    if (!info) return fail(info.error());
    return state_->captureArea(info.value().rcMonitor);
  }

 private:
  std::shared_ptr<Win32ScreenCapturer::State> state_;
  HMONITOR handle_;
};

BOOL CALLBACK collectMonitor(HMONITOR handle, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(handle);
  return TRUE;
}

}  // namespace

Win32ScreenCapturer::Win32ScreenCapturer() : state_(std::make_shared<State>()) { ensureProcessDpiAware(); }

Win32ScreenCapturer::~Win32ScreenCapturer() { release(); }

void Win32ScreenCapturer::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->release();
}

Win32ScreenCapturer::Holdings Win32ScreenCapturer::holdings() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Holdings h = state_->counters;
  h.keptSection = state_->kept != nullptr;
  if (state_->kept) {
    h.keptWidth = static_cast<std::uint32_t>(state_->kept->width);
    h.keptHeight = static_cast<std::uint32_t>(state_->kept->height);
  }
  return h;
}

Result<MonitorList> Win32ScreenCapturer::listMonitors() {
  ScopedPhysicalPixels physical;
  std::vector<HMONITOR> handles;
  if (!EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&handles))) {
    return fail(lastErrorText("EnumDisplayMonitors"));
  }
  MonitorList monitors;
  monitors.reserve(handles.size());
  for (HMONITOR handle : handles) monitors.push_back(std::make_unique<Win32Monitor>(state_, handle));
  return monitors;
}

}  // namespace velanto::platform::win32
