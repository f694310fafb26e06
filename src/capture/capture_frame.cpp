#include "capture/capture_frame.h"

#include <limits>
#include <system_error>
#include <thread>

#include "capture/base64.h"
#include "capture/frame_size.h"
#include "capture/jpeg_frame.h"
#include "capture/resample.h"
#include "platform/monitor_choice.h"

namespace velanto::capture {

std::pair<std::uint32_t, std::uint32_t> shrunkSize(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t maxWidth) {
  if (maxWidth == 0 || width <= maxWidth) return {width, height};
  const std::uint64_t h = static_cast<std::uint64_t>(maxWidth) * height / width;
  return {maxWidth, h == 0 ? 1u : static_cast<std::uint32_t>(h)};
}

namespace {

// The shrink and the encode overlap: a helper thread resamples from the top
// down while this one encodes the rows already made, and makes rows from the
// bottom up itself whenever it would otherwise wait.
Result<JpegBytes> shrinkAndEncode(const platform::CapturedPicture& picture, std::uint8_t* out, std::uint32_t outWidth,
                                  std::uint32_t outHeight, int quality) {
  ShrinkJob job(picture.data, picture.width, picture.height, out, outWidth, outHeight);
  std::thread helper;
  try {
    helper = std::thread([&job] { job.runFromTop(); });
  } catch (const std::system_error&) {
    // No thread to be had: this one makes every row as the encoder asks.
  }
  const RowGate gate{[](void* context, std::uint32_t rows) { static_cast<ShrinkJob*>(context)->waitForRows(rows); },
                     &job};
  Result<JpegBytes> jpeg = encodeJpegFrame(out, outWidth, outHeight, picture.order, quality, gate);
  if (helper.joinable()) helper.join();
  return jpeg;
}

}  // namespace

Result<void> checkPicture(const platform::CapturedPicture& picture) {
  const std::uint64_t w = picture.width;
  const std::uint64_t h = picture.height;
  if ((h != 0 && w > std::numeric_limits<std::uint64_t>::max() / 4 / h) || w * h * 4 > picture.size ||
      (w * h != 0 && picture.data == nullptr)) {
    return fail("Buffer de captura inválido");
  }
  return {};
}

Result<EncodedPicture> encodePicture(const platform::CapturedPicture& picture, std::uint32_t maxWidth,
                                     std::uint8_t quality) {
  const auto [outWidth, outHeight] = shrunkSize(picture.width, picture.height, maxWidth);
  const int jpegQuality = clampJpegQuality(quality);
  std::unique_ptr<std::uint8_t[]> resampled;  // left uninitialised: every byte is written
  Result<JpegBytes> jpeg = fail("");
  // The alpha byte is dropped by the encoder, which reads the fourth byte of
  // each pixel as padding.
  if (outWidth == picture.width && outHeight == picture.height) {
    jpeg = encodeJpegFrame(picture.data, outWidth, outHeight, picture.order, jpegQuality);
  } else {
    resampled.reset(new std::uint8_t[static_cast<std::size_t>(outWidth) * outHeight * 4]);
    jpeg = shrinkAndEncode(picture, resampled.get(), outWidth, outHeight, jpegQuality);
  }
  if (!jpeg.ok()) return fail("Error codificando JPEG: " + jpeg.error());
  resampled.reset();
  EncodedPicture encoded;
  encoded.width = outWidth;
  encoded.height = outHeight;
  encoded.dataBase64 = encodeBase64(jpeg.value().data.get(), jpeg.value().size);
  return encoded;
}

Result<CapturedFrame> captureScreenFrame(platform::ScreenCapturer& capturer, std::uint32_t maxWidth,
                                         std::uint8_t quality) {
  Result<std::unique_ptr<platform::Monitor>> chosen = platform::selectMonitor(capturer);
  if (!chosen.ok()) return fail(chosen.error());
  const platform::Monitor& monitor = *chosen.value();

  CapturedFrame frame;
  const platform::MonitorSize monitorSize = platform::monitorSizeOrFallback(monitor);
  frame.monitorWidth = monitorSize.width;
  frame.monitorHeight = monitorSize.height;

  Result<platform::CapturedPicture> captured = monitor.capture();
  if (!captured.ok()) return fail("Error capturando pantalla: " + captured.error());
  if (Result<void> checked = checkPicture(captured.value()); !checked.ok()) return fail(checked.error());

  Result<EncodedPicture> encoded = encodePicture(captured.value(), maxWidth, quality);
  // Nothing of the picture is needed any more.
  captured = fail("");
  if (!encoded.ok()) return fail(encoded.error());
  frame.width = encoded.value().width;
  frame.height = encoded.value().height;
  frame.dataBase64 = std::move(encoded.value().dataBase64);
  return frame;
}

}  // namespace velanto::capture
