// Times of the capture body on a real desktop picture, stage by stage and
// whole, next to a bare libjpeg-turbo encode of the same output picture.
//
//   build-dir/bench/velanto_benchmarks [--fixture PATH] [google benchmark flags]
//
// The picture is served by an in-memory capturer, the way a shared-memory
// grab hands out its buffer, so the figures are those of the body itself.
// On Linux the body is also timed as the program runs it: the X11 capturer
// on a private Xvfb whose screen shows the same picture (1920 x 1080, and
// 3840 x 2160 shrunk to 2560 x 1440). The stream's change path is timed on
// two 1080p pictures: the tile comparison (nothing changed, one terminal-like
// line changed, everything changed), a 1920 x 32 strip encoded as the stream
// sends a piece, and the stream's whole answer for each of those cases.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/base64.h"
#include "capture/capture_frame.h"
#include "platform/monitor_choice.h"
#include "capture/frame_size.h"
#include "capture/jpeg_frame.h"
#include "capture/frame_changes.h"
#include "capture/resample.h"
#if !defined(_WIN32)
#include "platform/x11/x11_screen_capturer.h"
#include "x11/private_x_server.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

using namespace velanto;

std::string fixturePath = VELANTO_BENCH_FIXTURE;
constexpr int kQuality = 88;
constexpr std::uint32_t kMaxWidth = 2560;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// The fixture in the X server's pixel order (B, G, R, X).
const Picture& desktop4k() {
  static const Picture picture = [] {
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, fixturePath.c_str())) {
      std::fprintf(stderr, "cannot read %s: %s\n", fixturePath.c_str(), image.message);
      std::exit(2);
    }
    image.format = PNG_FORMAT_BGRA;
    p.width = image.width;
    p.height = image.height;
    p.bgra.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.bgra.data(), 0, nullptr)) {
      std::fprintf(stderr, "cannot decode %s: %s\n", fixturePath.c_str(), image.message);
      std::exit(2);
    }
    return p;
  }();
  return picture;
}

const Picture& topLeft1080p() {
  static const Picture picture = [] {
    const Picture& full = desktop4k();
    Picture p;
    p.width = 1920;
    p.height = 1080;
    p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::memcpy(p.bgra.data() + static_cast<std::size_t>(y) * p.width * 4,
                  full.bgra.data() + static_cast<std::size_t>(y) * full.width * 4, p.width * 4);
    }
    return p;
  }();
  return picture;
}

const Picture& screen(int which) { return which == 0 ? topLeft1080p() : desktop4k(); }

class MemoryMonitor final : public platform::Monitor {
 public:
  // `damage`: what the monitor says changed, where it tells (it then reads
  // parts alone, as X11 and a compositor that names its damage do).
  explicit MemoryMonitor(const Picture& p, std::optional<platform::Damage> damage = std::nullopt)
      : p_(p), damage_(std::move(damage)) {}
  bool capturesAreas() const override { return damage_.has_value(); }
  Result<platform::CapturedPicture> captureArea(const platform::PictureRect& area) const override {
    auto part = std::make_shared<std::vector<std::uint8_t>>(std::size_t{area.width} * area.height * 4);
    for (std::uint32_t y = 0; y < area.height; ++y)
      std::memcpy(part->data() + std::size_t{y} * area.width * 4,
                  p_.bgra.data() + ((std::size_t(area.y) + y) * p_.width + std::size_t(area.x)) * 4,
                  std::size_t{area.width} * 4);
    platform::CapturedPicture c;
    c.width = area.width;
    c.height = area.height;
    c.order = platform::PixelOrder::Bgra;
    c.data = part->data();
    c.size = part->size();
    c.owner = std::move(part);
    return c;
  }
  platform::Damage takeDamage() const override { return damage_.value_or(platform::Damage{}); }
  Result<bool> isPrimary() const override { return true; }
  Result<std::uint32_t> width() const override { return p_.width; }
  Result<std::uint32_t> height() const override { return p_.height; }
  Result<std::int32_t> left() const override { return 0; }
  Result<std::int32_t> top() const override { return 0; }
  Result<platform::CapturedPicture> capture() const override {
    platform::CapturedPicture c;
    c.width = p_.width;
    c.height = p_.height;
    c.order = platform::PixelOrder::Bgra;
    c.data = p_.bgra.data();
    c.size = p_.bgra.size();
    return c;
  }

 private:
  const Picture& p_;
  std::optional<platform::Damage> damage_;
};

class MemoryCapturer final : public platform::ScreenCapturer {
 public:
  explicit MemoryCapturer(const Picture& p) : p_(p) {}
  Result<platform::MonitorList> listMonitors() override {
    platform::MonitorList list;
    list.push_back(std::make_unique<MemoryMonitor>(p_));
    return list;
  }

 private:
  const Picture& p_;
};

// The picture the encoder is given: the screen after the shrink.
const Picture& outputPicture(int which) {
  static std::map<int, Picture> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  const Picture& in = screen(which);
  const auto [w, h] = capture::shrunkSize(in.width, in.height, kMaxWidth);
  Picture out;
  out.width = w;
  out.height = h;
  if (w == in.width && h == in.height) {
    out.bgra = in.bgra;
  } else {
    out.bgra.resize(static_cast<std::size_t>(w) * h * 4);
    capture::resampleCatmullRom(in.bgra.data(), in.width, in.height, out.bgra.data(), w, h, capture::resampleThreads());
  }
  return cache.emplace(which, std::move(out)).first->second;
}

const char* label(int which) { return which == 0 ? "1920x1080" : "3840x2160->2560x1440"; }

void BM_WholeBody(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  MemoryCapturer capturer(screen(which));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<capture::CapturedFrame> frame = capture::captureScreenFrame(capturer, kMaxWidth, kQuality);
    if (!frame.ok()) state.SkipWithError(frame.error().c_str());
    bytes = frame.value().dataBase64.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel(label(which));
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}

void BM_StageSelectMonitor(benchmark::State& state) {
  MemoryCapturer capturer(screen(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto monitor = platform::selectMonitor(capturer);
    benchmark::DoNotOptimize(monitor);
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

void BM_StageResample(benchmark::State& state) {
  const Picture& in = desktop4k();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const auto [w, h] = capture::shrunkSize(in.width, in.height, kMaxWidth);
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(w) * h * 4]);
    capture::resampleCatmullRom(in.bgra.data(), in.width, in.height, out.get(), w, h, threads);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetLabel("3840x2160->2560x1440, " + std::to_string(threads) + " thread(s)");
}

void BM_StageEncode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Picture& p = outputPicture(which);
  for (auto _ : state) {
    auto jpeg = capture::encodeJpegFrame(p.bgra.data(), p.width, p.height, platform::PixelOrder::Bgra,
                                         capture::clampJpegQuality(kQuality));
    benchmark::DoNotOptimize(jpeg);
  }
  state.SetLabel(label(which));
}

void BM_StageBase64(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Picture& p = outputPicture(which);
  auto jpeg = capture::encodeJpegFrame(p.bgra.data(), p.width, p.height, platform::PixelOrder::Bgra, kQuality);
  for (auto _ : state) {
    std::string text = capture::encodeBase64(jpeg.value().data.get(), jpeg.value().size);
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(label(which));
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.value().size);
}

// libjpeg-turbo on its own: the same picture, quality and sampling, its own
// memory destination, nothing else.
void BM_BareLibjpegEncode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Picture& p = outputPicture(which);
  for (auto _ : state) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = p.width;
    cinfo.image_height = p.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(p.bgra.data() + static_cast<std::size_t>(cinfo.next_scanline) * p.width * 4);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  state.SetLabel(label(which));
}

// ---------------------------------------------------------------------------
// The stream's change path, on the 1080p picture and a changed copy of it.

enum ChangeCase { kUnchanged = 0, kLineChanged = 1, kAllChanged = 2 };

const char* changeLabel(int which) {
  return which == kUnchanged ? "1920x1080, unchanged"
         : which == kLineChanged ? "1920x1080, one 1920x16 line changed"
                                 : "1920x1080, every pixel changed";
}

// The 1080p picture as the next capture would show it in each case: the same,
// one text line's worth of rows changed (what a terminal printing a line does
// to ~1.5 % of the screen), or every pixel changed.
const Picture& changedPicture(int which) {
  static std::map<int, Picture> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  Picture p = topLeft1080p();
  if (which == kLineChanged) {
    for (std::uint32_t y = 600; y < 616; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4] ^= 0x5a;
  } else if (which == kAllChanged) {
    for (std::size_t i = 0; i < p.bgra.size(); i += 4) p.bgra[i] ^= 0x01;
  }
  return cache.emplace(which, std::move(p)).first->second;
}

platform::CapturedPicture asCaptured(const Picture& p) {
  platform::CapturedPicture c;
  c.width = p.width;
  c.height = p.height;
  c.order = platform::PixelOrder::Bgra;
  c.data = p.bgra.data();
  c.size = p.bgra.size();
  return c;
}

// The tile comparison of the new picture with the held one. The two pictures
// alternate, so every call sees the same amount of change.
void BM_ChangeDetection(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const platform::CapturedPicture pictures[2] = {asCaptured(topLeft1080p()), asCaptured(changedPicture(which))};
  capture::TileComparer comparer;
  comparer.compare(pictures[0]);
  std::size_t regions = 0;
  unsigned turn = 1;
  for (auto _ : state) {
    capture::PictureChanges changes = comparer.compare(pictures[turn]);
    regions = changes.regions.size();
    benchmark::DoNotOptimize(changes);
    turn ^= 1;
  }
  state.SetLabel(changeLabel(which));
  state.counters["regions"] = static_cast<double>(regions);
}

// A piece of the stream: a 1920 x 32 strip of the picture cut out, encoded as
// JPEG and as base64, as the stream sends one changed tile row.
void BM_StageEncodeStrip(benchmark::State& state) {
  const Picture& p = topLeft1080p();
  constexpr std::uint32_t kStripHeight = 32, kStripTop = 576;
  const std::size_t rowBytes = static_cast<std::size_t>(p.width) * 4;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> strip(new std::uint8_t[rowBytes * kStripHeight]);
    std::memcpy(strip.get(), p.bgra.data() + rowBytes * kStripTop, rowBytes * kStripHeight);
    auto jpeg = capture::encodeJpegFrame(strip.get(), p.width, kStripHeight, platform::PixelOrder::Bgra,
                                         capture::clampJpegQuality(kQuality));
    if (!jpeg.ok()) {
      state.SkipWithError(jpeg.error().c_str());
      return;
    }
    std::string text = capture::encodeBase64(jpeg.value().data.get(), jpeg.value().size);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel("1920x32 strip");
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}

// A capturer whose screen alternates between two pictures on every capture.
// With `changed`, the monitor names that rectangle as each change.
class AlternatingCapturer final : public platform::ScreenCapturer {
 public:
  AlternatingCapturer(const Picture& a, const Picture& b, std::optional<platform::Damage> changed = std::nullopt)
      : pictures_{&a, &b}, changed_(std::move(changed)) {}
  Result<platform::MonitorList> listMonitors() override {
    platform::MonitorList list;
    list.push_back(std::make_unique<MemoryMonitor>(*pictures_[turn_], changed_));
    turn_ ^= 1;
    return list;
  }

 private:
  const Picture* pictures_[2];
  std::optional<platform::Damage> changed_;
  unsigned turn_ = 0;
};

// The stream's whole native answer for each case: capture, comparison, and
// the pieces (or the whole frame) encoded, as the loop asks with the frame it
// holds. Without damage reports, as on a platform that cannot tell.
// Second argument 1: in I420 for the binary channel, as its message.
// Third argument 1: the monitor names what changed and reads that part alone
// (X11's damage, a compositor's damage metadata).
void BM_StreamUpdate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool i420 = state.range(1) == 1;
  const bool named = state.range(2) == 1;
  std::optional<platform::Damage> changed;
  if (named) {
    changed.emplace();
    changed->known = which != kAllChanged;
    if (which == kLineChanged) changed->rects = {{0, 600, 1920, 16}};
  }
  AlternatingCapturer capturer(topLeft1080p(), changedPicture(which), changed);
  capture::FrameChanges changes(std::chrono::hours(1));
  std::uint64_t held = 0;
  std::size_t bytes = 0;
  const char* kind = "";
  for (auto _ : state) {
    Result<capture::FrameUpdate> update = changes.next(capturer, kMaxWidth, kQuality, held,
                                                       i420 ? capture::PieceFormat::I420 : capture::PieceFormat::Jpeg);
    if (!update.ok()) {
      state.SkipWithError(update.error().c_str());
      return;
    }
    held = update.value().id;
    bytes = update.value().frame.dataBase64.size();
    for (const capture::FramePiece& piece : update.value().pieces) bytes += piece.dataBase64.size();
    if (i420) bytes = update.value().message.empty() ? 36 : update.value().message.size();
    kind = update.value().kind == capture::ChangeKind::Unchanged ? "unchanged"
           : update.value().kind == capture::ChangeKind::Regions ? "regions"
                                                                  : "whole";
    benchmark::DoNotOptimize(update);
  }
  std::string label = changeLabel(which);
  label.append(" -> ").append(kind).append(i420 ? ", I420" : ", JPEG");
  if (named) label.append(", damage named");
  state.SetLabel(label);
  state.counters[i420 ? "message_bytes" : "base64_bytes"] = static_cast<double>(bytes);
}

#if !defined(_WIN32)
// A private Xvfb of the picture's size whose root window shows the picture,
// and the program's own capturer on it. Kept for all repetitions.
struct RealScreen {
  x11test::PrivateXServer server;
  Display* viewer = nullptr;  // holds the server (and the root's picture) up
  std::unique_ptr<platform::x11::X11ScreenCapturer> capturer;

  explicit RealScreen(const Picture& p)
      : server(std::to_string(p.width) + "x" + std::to_string(p.height) + "x24") {
    if (server.display().empty()) return;
    viewer = XOpenDisplay(server.display().c_str());
    if (viewer == nullptr) return;
    const int screen = DefaultScreen(viewer);
    const Window root = RootWindow(viewer, screen);
    const Pixmap pixmap = XCreatePixmap(viewer, root, p.width, p.height, 24);
    XImage* image = XCreateImage(viewer, DefaultVisual(viewer, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(p.bgra.data())), p.width, p.height,
                                 32, static_cast<int>(p.width * 4));
    const GC gc = XCreateGC(viewer, pixmap, 0, nullptr);
    // In bands: one request may not carry the whole 4K picture.
    for (std::uint32_t y = 0; y < p.height; y += 256)
      XPutImage(viewer, pixmap, gc, image, 0, static_cast<int>(y), 0, static_cast<int>(y), p.width,
                std::min<std::uint32_t>(256, p.height - y));
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(viewer, gc);
    XSetWindowBackgroundPixmap(viewer, root, pixmap);
    XClearWindow(viewer, root);
    XSync(viewer, False);
    x11test::ScopedDisplayEnv onIt(server.display());
    capturer = std::make_unique<platform::x11::X11ScreenCapturer>();
    // The first listing opens the connection the capturer keeps from then on.
    capturer->listMonitors();
  }
  ~RealScreen() {
    capturer.reset();
    if (viewer != nullptr) XCloseDisplay(viewer);
  }
};

RealScreen& realScreen(int which) {
  static std::map<int, std::unique_ptr<RealScreen>> screens;
  auto& slot = screens[which];
  if (!slot) slot = std::make_unique<RealScreen>(screen(which));
  return *slot;
}

// The whole body as the program runs it: listing, grab into the kept
// shared-memory image, shrink, encode, base64.
void BM_WholeBodyOnXScreen(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  RealScreen& real = realScreen(which);
  if (!real.capturer) {
    state.SkipWithError("no private Xvfb");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<capture::CapturedFrame> frame = capture::captureScreenFrame(*real.capturer, kMaxWidth, kQuality);
    if (!frame.ok()) {
      state.SkipWithError(frame.error().c_str());
      return;
    }
    bytes = frame.value().dataBase64.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel(label(which));
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}

// The grab alone: listing and shared-memory copy of the whole screen.
void BM_StageGrabOnXScreen(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  RealScreen& real = realScreen(which);
  if (!real.capturer) {
    state.SkipWithError("no private Xvfb");
    return;
  }
  for (auto _ : state) {
    auto monitor = platform::selectMonitor(*real.capturer);
    auto picture = monitor.ok() ? monitor.value()->capture() : fail(monitor.error());
    if (!picture.ok()) {
      state.SkipWithError(picture.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(picture);
  }
  state.SetLabel(label(which));
}
#endif

// Other work on the machine only ever adds time, so the fastest of a few
// repetitions is the figure that describes the code.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define VELANTO_PIPELINE_BENCHMARK(fn, unit)                                                         \
  BENCHMARK(fn)->Unit(unit)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest)      \
      ->DisplayAggregatesOnly(true)

VELANTO_PIPELINE_BENCHMARK(BM_WholeBody, benchmark::kMillisecond)->Arg(0)->Arg(1);
VELANTO_PIPELINE_BENCHMARK(BM_BareLibjpegEncode, benchmark::kMillisecond)->Arg(0)->Arg(1);
VELANTO_PIPELINE_BENCHMARK(BM_StageSelectMonitor, benchmark::kMicrosecond)->Arg(0);
VELANTO_PIPELINE_BENCHMARK(BM_StageResample, benchmark::kMillisecond)->Arg(1)->Arg(2);
VELANTO_PIPELINE_BENCHMARK(BM_StageEncode, benchmark::kMillisecond)->Arg(0)->Arg(1);
VELANTO_PIPELINE_BENCHMARK(BM_StageBase64, benchmark::kMillisecond)->Arg(0)->Arg(1);
VELANTO_PIPELINE_BENCHMARK(BM_ChangeDetection, benchmark::kMicrosecond)->Arg(kUnchanged)->Arg(kLineChanged)->Arg(kAllChanged);
VELANTO_PIPELINE_BENCHMARK(BM_StageEncodeStrip, benchmark::kMicrosecond);
VELANTO_PIPELINE_BENCHMARK(BM_StreamUpdate, benchmark::kMillisecond)
    ->ArgsProduct({{kUnchanged, kLineChanged, kAllChanged}, {0, 1}, {0}})
    ->Args({kLineChanged, 1, 1});
#if !defined(_WIN32)
VELANTO_PIPELINE_BENCHMARK(BM_WholeBodyOnXScreen, benchmark::kMillisecond)->Arg(0)->Arg(1);
VELANTO_PIPELINE_BENCHMARK(BM_StageGrabOnXScreen, benchmark::kMillisecond)->Arg(0)->Arg(1);
#endif

// Prints the runs as usual and keeps their mean real times for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min" && !r.error_occurred) {
        times[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;  // fastest repetition, in each benchmark's display unit
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--fixture") {
      fixturePath = argv[i + 1];
      for (int j = i; j + 2 < argc + 0; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const std::string& name) {
    auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  std::printf("\nWhole capture body against libjpeg-turbo's bare encode of the same output picture (quality %d),\n"
              "fastest of 5 repetitions:\n",
              kQuality);
  for (int which : {0, 1}) {
    const std::string arg = std::string("/").append(std::to_string(which)).append("/repeats:5/real_time");
    const double body = get("BM_WholeBody" + arg);
    const double bare = get("BM_BareLibjpegEncode" + arg);
    if (body > 0 && bare > 0) {
      std::printf("  %-22s body %7.2f ms   bare encode %7.2f ms   ratio %.3f (aim <= 1.3)\n", label(which), body, bare,
                  body / bare);
    }
    const double onX = get("BM_WholeBodyOnXScreen" + arg);
    const double grab = get("BM_StageGrabOnXScreen" + arg);
    if (onX > 0 && bare > 0) {
      std::printf("  %-22s body on an X screen %7.2f ms (grab %5.2f ms)   ratio to bare encode %.3f (aim <= 1.5)\n",
                  label(which), onX, grab, onX / bare);
    }
  }
  const std::string rep = "/repeats:5/real_time";
  std::printf("\nThe stream's change path on 1920x1080, fastest of 5 repetitions:\n");
  for (int which : {kUnchanged, kLineChanged, kAllChanged}) {
    const std::string arg = "/" + std::to_string(which) + rep;
    const double detect = get("BM_ChangeDetection" + arg);
    const std::string update = "BM_StreamUpdate/" + std::to_string(which);
    const double jpeg = get(update + "/0/0" + rep), i420 = get(update + "/1/0" + rep);
    if (detect > 0 && jpeg > 0 && i420 > 0)
      std::printf("  %-38s tile comparison %8.1f us   stream answer %7.2f ms (JPEG), %7.2f ms (I420)\n",
                  changeLabel(which), detect, jpeg, i420);
  }
  if (const double named = get("BM_StreamUpdate/" + std::to_string(kLineChanged) + "/1/1" + rep); named > 0)
    std::printf("  %-38s where the damage names it: stream answer %7.2f ms (I420)\n", changeLabel(kLineChanged), named);
  if (const double strip = get("BM_StageEncodeStrip" + rep); strip > 0)
    std::printf("  %-38s JPEG + base64   %8.1f us\n", "1920x32 strip", strip);
  benchmark::Shutdown();
  return 0;
}
