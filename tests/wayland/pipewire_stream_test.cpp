// The agent's PipeWire reader against a real PipeWire (started by
// with_pipewire.sh) and a screen source of the test's own that, like a
// compositor, says in each frame's damage metadata which parts it changed.
#include "platform/portal/pipewire_stream.h"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velanto::platform::portal {
namespace {

constexpr std::uint32_t W = 64, H = 48;

std::string rectText(const std::vector<PictureRect>& rects) {
  std::string out;
  for (const PictureRect& r : rects)
    out += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height) + ";";
  return out;
}

// The pixel the source shows at (x, y) in its frame `n`, BGRx.
std::uint32_t shade(std::uint32_t x, std::uint32_t y, std::uint32_t n) { return (x * 3 + y * 5 + n * 101) & 0xffffff; }

class ScreenSource {
 public:
  ScreenSource() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return;
    }
    stream_ = pw_stream_new(core_, "velanto-test-screen",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                              PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
      static_cast<ScreenSource*>(self)->onParam(id, param);
    };
    pw_stream_add_listener(stream_, &listener_, &events_, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size = SPA_RECTANGLE(W, H);
    spa_fraction rate = SPA_FRACTION(0, 1), max = SPA_FRACTION(60, 1);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_Fraction(&max)))};
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
  }

  ~ScreenSource() {
    pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // The node once the stream is set up; 0 when it never was.
  std::uint32_t node() {
    for (int i = 0; i < 100; ++i) {
      pw_thread_loop_lock(loop_);
      const std::uint32_t id = stream_ != nullptr ? pw_stream_get_node_id(stream_) : PW_ID_ANY;
      pw_thread_loop_unlock(loop_);
      if (id != PW_ID_ANY) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // Frame `n`: every pixel as shade() has it. `damage`: the regions its
  // metadata names, an empty list naming none; nothing: no regions written.
  // False when no buffer was free (the reader is not linked yet).
  bool send(std::uint32_t n, const std::optional<std::vector<spa_region>>& damage) {
    pw_thread_loop_lock(loop_);
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) {
      pw_thread_loop_unlock(loop_);
      return false;
    }
    spa_data& d = b->buffer->datas[0];
    auto* px = static_cast<std::uint32_t*>(d.data);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) px[y * W + x] = shade(x, y, n);
    d.chunk->offset = 0;
    d.chunk->stride = W * 4;
    d.chunk->size = W * H * 4;
    // Numbered as a compositor numbers what it sends.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header != nullptr) {
      sawHeaderMeta_ = true;
      header->seq = ++sent_;
    }
    if (auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage)); meta != nullptr) {
      sawDamageMeta_ = true;
      auto* regions = static_cast<spa_meta_region*>(meta->data);
      const std::size_t room = meta->size / sizeof(spa_meta_region);
      std::size_t i = 0;
      if (damage)
        for (const spa_region& r : *damage)
          if (i < room) regions[i++].region = r;
      if (i < room) regions[i].region = spa_region{};  // the end
    }
    pw_stream_queue_buffer(stream_, b);
    pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
    return true;
  }

  bool sawDamageMeta() const { return sawDamageMeta_; }
  bool sawHeaderMeta() const { return sawHeaderMeta_; }

 private:
  void onParam(std::uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    constexpr int region = sizeof(spa_meta_region);
    const spa_pod* params[3] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(W * H * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(W * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(region * 4, region, region * 4))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))))};
    pw_stream_update_params(stream_, params, 3);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_stream_events events_{};
  bool sawDamageMeta_ = false;
  bool sawHeaderMeta_ = false;
  std::uint64_t sent_ = 0;
};

// A new connection to the test's PipeWire, as the portal hands one out.
int pipewireFd() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr) return -1;
  const std::string path = std::string(dir) + "/pipewire-0";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends frame `n` until it is taken (the first frames wait for the link)
// and waits for the reader to have it.
::testing::AssertionResult deliver(ScreenSource& source, PipeWireStream& reader, std::uint32_t n,
                                   const std::optional<std::vector<spa_region>>& damage, bool once = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t before = reader.sequence();
    if (source.send(n, damage) && reader.waitNewerThan(before, std::chrono::milliseconds(once ? 2000 : 200)))
      return ::testing::AssertionSuccess();
    if (once) break;
  }
  return ::testing::AssertionFailure() << "frame " << n << " never reached the reader";
}

TEST(PipeWireStreamTest, FramesThatNameTheirDamageAreReadAsThosePartsAlone) {
  ScreenSource source;
  const std::uint32_t node = source.node();
  ASSERT_NE(node, 0u) << "the test's source never got a node";
  PipeWireStream reader;
  Result<void> opened = reader.open(pipewireFd(), node);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(deliver(source, reader, 1, std::vector<spa_region>{{{0, 0}, {W, H}}}));
  ASSERT_TRUE(source.sawDamageMeta()) << "the reader did not ask for damage metadata";
  ASSERT_TRUE(source.sawHeaderMeta()) << "the reader did not ask for the frames' numbers";
  EXPECT_FALSE(reader.takeDamage().known) << "a first frame says nothing of what the reader holds";

  struct Step {
    const char* label;
    std::optional<std::vector<spa_region>> damage;
    bool known;
    std::string rects;
  };
  const Step steps[] = {
      {"one part", std::vector<spa_region>{{{10, 5}, {4, 3}}}, true, "10,5 4x3;"},
      {"two parts", std::vector<spa_region>{{{0, 0}, {2, 2}}, {{30, 40}, {8, 8}}}, true, "0,0 2x2;30,40 8x8;"},
      {"a part over the edge, cut to the frame", std::vector<spa_region>{{{60, 44}, {10, 10}}}, true, "60,44 4x4;"},
      {"a frame naming nothing: the reader compares", std::vector<spa_region>{}, false, ""},
      {"and one naming its part again", std::vector<spa_region>{{{1, 2}, {3, 4}}}, true, "1,2 3x4;"},
  };
  std::uint32_t n = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_TRUE(deliver(source, reader, ++n, step.damage, true));
    const Damage damage = reader.takeDamage();
    EXPECT_EQ(damage.known, step.known);
    EXPECT_EQ(rectText(damage.rects), step.rects);
  }
  const Damage still = reader.takeDamage();
  EXPECT_TRUE(still.known && still.rects.empty()) << "no new frame: nothing changed";

  // Two frames sent back to back: PipeWire may hand on only the newer, and
  // with it only its own damage. The gap in the frames' numbers then says
  // that the frame is to be compared whole.
  ASSERT_TRUE(source.send(++n, std::vector<spa_region>{{{5, 5}, {1, 1}}}));
  ASSERT_TRUE(source.send(++n, std::vector<spa_region>{{{20, 20}, {2, 2}}}));
  const auto showsFrame = [&](std::uint32_t frame) {
    Result<StreamFrame> newest = reader.newest();
    std::uint32_t first = 0;
    if (newest.ok()) std::memcpy(&first, newest.value().picture.data, 4);
    return newest.ok() && (first & 0xffffff) == shade(0, 0, frame);
  };
  for (int i = 0; i < 200 && !showsFrame(n); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(showsFrame(n)) << "the second frame never reached the reader";
  const Damage both = reader.takeDamage();
  EXPECT_TRUE(both.known ? rectText(both.rects) == "5,5 1x1;20,20 2x2;" : both.rects.empty()) << rectText(both.rects);

  // A part is the newest frame's own pixels.
  Result<CapturedPicture> part = reader.area({7, 9, 5, 3});
  ASSERT_TRUE(part.ok()) << part.error();
  ASSERT_EQ(part.value().width, 5u);
  ASSERT_EQ(part.value().height, 3u);
  EXPECT_EQ(part.value().order, PixelOrder::Bgra);
  bool same = true;
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) {
      std::uint32_t got = 0;
      std::memcpy(&got, part.value().data + (y * 5 + x) * 4, 4);
      same = same && (got & 0xffffff) == shade(7 + x, 9 + y, n);
    }
  EXPECT_TRUE(same) << "the part is not the newest frame's pixels";
  Result<StreamFrame> whole = reader.newest();
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(std::memcmp(whole.value().picture.data + (9 * W + 7) * 4, part.value().data, 5 * 4), 0);
  EXPECT_FALSE(reader.area({60, 0, 5, 1}).ok()) << "a part out of the frame";
  reader.close();
}

}  // namespace
}  // namespace velanto::platform::portal
