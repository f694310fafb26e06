// Times the native capture body alone (monitor grab, shrink, JPEG, base64) on
// the current display, without the program or its bridge, so the end-to-end
// benchmark can tell the native stage from the rest of the frame path.
// Prints one line: "<width>x<height> <median ms> <min ms> <base64 bytes>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/capture_frame.h"
#include "platform/platform_factory.h"

int main(int argc, char **argv) {
  const unsigned maxWidth = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2560;
  const int quality = argc > 2 ? std::atoi(argv[2]) : 88;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  auto capturer = velanto::platform::makeScreenCapturer();
  std::vector<double> ms;
  unsigned w = 0, h = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto frame = velanto::capture::captureScreenFrame(*capturer, maxWidth, static_cast<std::uint8_t>(quality));
    const auto end = std::chrono::steady_clock::now();
    if (!frame.ok()) {
      std::fprintf(stderr, "capture failed\n");
      return 1;
    }
    w = frame.value().width;
    h = frame.value().height;
    bytes = frame.value().dataBase64.size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%ux%u %.1f %.1f %zu\n", w, h, ms[ms.size() / 2], ms.front(), bytes);
  return 0;
}
