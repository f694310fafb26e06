#include "platform/win32/win32_screen_capturer.h"

#include <windows.h>

#include <cstdint>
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
// referring to it goes.
struct DibSection {
  HBITMAP bitmap = nullptr;
  ~DibSection() {
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
};

Result<CapturedPicture> captureArea(const RECT& area) {
  const LONG width = area.right - area.left;
  const LONG height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return fail("El monitor no tiene área visible");

  ScopedPhysicalPixels physical;
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return fail(lastErrorText("GetDC"));
  HDC memory = CreateCompatibleDC(screen);
  if (memory == nullptr) {
    auto error = lastErrorText("CreateCompatibleDC");
    ReleaseDC(nullptr, screen);
    return fail(error);
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  auto dib = std::make_shared<DibSection>();
  dib->bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib->bitmap == nullptr || bits == nullptr) {
    auto error = lastErrorText("CreateDIBSection");
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return fail(error);
  }

  HGDIOBJ previous = SelectObject(memory, dib->bitmap);
  const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT);
  const DWORD copyError = copied ? 0 : GetLastError();
  GdiFlush();
  SelectObject(memory, previous);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) return fail(errorText("BitBlt", copyError));

  CapturedPicture picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.order = PixelOrder::Bgra;  // BI_RGB 32-bit: blue, green, red, unused
  picture.data = static_cast<const std::uint8_t*>(bits);
  picture.size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  picture.owner = std::move(dib);
  return picture;
}

class Win32Monitor final : public Monitor {
 public:
  explicit Win32Monitor(HMONITOR handle) : handle_(handle) {}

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
    return captureArea(info.value().rcMonitor);
  }

 private:
  HMONITOR handle_;
};

BOOL CALLBACK collectMonitor(HMONITOR handle, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(handle);
  return TRUE;
}

}  // namespace

Win32ScreenCapturer::Win32ScreenCapturer() { ensureProcessDpiAware(); }

Result<MonitorList> Win32ScreenCapturer::listMonitors() {
  ScopedPhysicalPixels physical;
  std::vector<HMONITOR> handles;
  if (!EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&handles))) {
    return fail(lastErrorText("EnumDisplayMonitors"));
  }
  MonitorList monitors;
  monitors.reserve(handles.size());
  for (HMONITOR handle : handles) monitors.push_back(std::make_unique<Win32Monitor>(handle));
  return monitors;
}

}  // namespace velanto::platform::win32
