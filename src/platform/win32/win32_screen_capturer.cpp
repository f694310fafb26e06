#include "platform/win32/win32_screen_capturer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// A cursor's image as the stream draws it: premultiplied ARGB and its hot
// spot. Made by drawing the cursor twice, on black and on white: on black a
// pixel shows its colour already multiplied by its coverage, and how much
// lighter it comes out on white is how much of the background shows through.
// That one way serves every kind of cursor (colour with alpha, colour with a
// mask, monochrome). The one thing it cannot give is the inverting part of a
// monochrome cursor (the text cursor, for one), which has no colour of its
// own: drawn solid black, so that it shows on the light pages it is mostly
// used over.
struct CursorShape {
  std::uint32_t width = 0, height = 0;
  std::int32_t hotX = 0, hotY = 0;
  std::vector<std::uint32_t> argb;
};

std::optional<CursorShape> drawCursor(HCURSOR cursor) {
  ICONINFO info{};
  if (!GetIconInfo(cursor, &info)) return std::nullopt;
  // GetIconInfo hands out bitmaps of its own making; they are the caller's to delete.
  BITMAP bm{};
  const bool colour = info.hbmColor != nullptr;
  const bool sized = GetObjectW(colour ? info.hbmColor : info.hbmMask, sizeof bm, &bm) != 0;
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  // A monochrome cursor's mask holds its AND half above its XOR half.
  const LONG w = bm.bmWidth, h = colour ? bm.bmHeight : bm.bmHeight / 2;
  constexpr LONG kLargest = 256;
  if (!sized || w <= 0 || h <= 0 || w > kLargest || h > kLargest) return std::nullopt;

  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return std::nullopt;
  HDC dc = CreateCompatibleDC(screen);
  Result<DibPtr> section = makeSection(screen, w, h);
  ReleaseDC(nullptr, screen);
  if (dc == nullptr || !section) {
    if (dc != nullptr) DeleteDC(dc);
    return std::nullopt;
  }
  const DibPtr dib = section.value();
  HGDIOBJ previous = SelectObject(dc, dib->bitmap);
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint32_t> onBlack(count), onWhite(count);
  bool drawn = true;
  const std::pair<int, std::vector<std::uint32_t>*> backgrounds[] = {{0x00, &onBlack}, {0xFF, &onWhite}};
  for (const auto& [background, out] : backgrounds) {
    std::memset(dib->bits, background, count * 4);
    drawn = drawn && DrawIconEx(dc, 0, 0, cursor, w, h, 0, nullptr, DI_NORMAL);
    GdiFlush();
    std::memcpy(out->data(), dib->bits, count * 4);
  }
  SelectObject(dc, previous);
  DeleteDC(dc);
  if (!drawn) return std::nullopt;

  CursorShape shape;
  shape.width = static_cast<std::uint32_t>(w);
  shape.height = static_cast<std::uint32_t>(h);
  shape.hotX = static_cast<std::int32_t>(info.xHotspot);
  shape.hotY = static_cast<std::int32_t>(info.yHotspot);
  shape.argb.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t alpha = 0, argb = 0;
    bool inverts = false;
    for (int shift = 0; shift <= 16; shift += 8) {
      const int b = static_cast<int>((onBlack[i] >> shift) & 0xFF), wh = static_cast<int>((onWhite[i] >> shift) & 0xFF);
      inverts = inverts || wh < b;
      alpha = std::max<std::uint32_t>(alpha, static_cast<std::uint32_t>(255 - (wh - b)));
    }
    if (inverts) {
      shape.argb[i] = 0xFF000000u;
      continue;
    }
    for (int shift = 0; shift <= 16; shift += 8) {
      const std::uint32_t b = (onBlack[i] >> shift) & 0xFF;
      argb |= std::min(b, alpha) << shift;
    }
    shape.argb[i] = argb | (alpha << 24);
  }
  return shape;
}

}  // namespace

struct Win32ScreenCapturer::State {
  std::mutex mutex;
  HDC memory = nullptr;  // the compatible DC the copies go through
  DibPtr kept;
  Holdings counters;
  // The image of the cursor last seen, made again only when the cursor changes.
  HCURSOR cursor = nullptr;
  std::optional<CursorShape> cursorShape;
  std::uint64_t cursorSerial = 0;

  // The pointer where the person sees it, its top-left corner relative to
  // `area`; nothing while it is hidden or off that area.
  std::optional<PointerImage> pointerOver(const RECT& area) {
    ScopedPhysicalPixels physical;
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetCursorInfo(&info) || (info.flags & CURSOR_SHOWING) == 0 || info.hCursor == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    if (info.hCursor != cursor) {
      cursor = info.hCursor;
      cursorShape = drawCursor(cursor);
      ++cursorSerial;
    }
    if (!cursorShape) return std::nullopt;
    PointerImage pointer;
    pointer.x = info.ptScreenPos.x - cursorShape->hotX - area.left;
    pointer.y = info.ptScreenPos.y - cursorShape->hotY - area.top;
    pointer.width = cursorShape->width;
    pointer.height = cursorShape->height;
    pointer.serial = cursorSerial;
    const LONG w = area.right - area.left, h = area.bottom - area.top;
    if (pointer.x >= w || pointer.y >= h || pointer.x + static_cast<LONG>(pointer.width) <= 0 ||
        pointer.y + static_cast<LONG>(pointer.height) <= 0)
      return std::nullopt;
    pointer.argb = cursorShape->argb;
    return pointer;
  }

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
  // GDI's copy of the screen leaves the cursor out.
  std::optional<PointerImage> pointer() const override {
    auto info = monitorInfo(handle_);
    if (!info) return std::nullopt;
    return state_->pointerOver(info.value().rcMonitor);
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
