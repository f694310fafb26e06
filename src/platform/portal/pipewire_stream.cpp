#include "platform/portal/pipewire_stream.h"

#include <utility>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace velanto::platform::portal {
namespace {

void onProcessThunk(void* data) { static_cast<PipeWireStream*>(data)->onProcess(); }
void onParamThunk(void* data, uint32_t id, const spa_pod* param) {
  static_cast<PipeWireStream*>(data)->onParamChanged(id, param);
}
void onStateThunk(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<PipeWireStream*>(data)->onStateChanged(static_cast<int>(state), error);
}

const pw_stream_events kEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateThunk;
  events.param_changed = onParamThunk;
  events.process = onProcessThunk;
  return events;
}();

// Regions a buffer's damage metadata may carry; a compositor with more to
// say sends their bounds.
constexpr std::uint32_t kDamageRegions = 16;

// What a buffer's damage metadata names, cut to the frame; nothing where it
// has none or names nothing inside the frame.
std::optional<std::vector<PictureRect>> damageOf(const spa_buffer& buffer, std::uint32_t width,
                                                 std::uint32_t height) {
  auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(&buffer, SPA_META_VideoDamage));
  if (meta == nullptr || meta->data == nullptr) return std::nullopt;
  std::vector<PictureRect> rects;
  spa_meta_region* region = nullptr;
  spa_meta_for_each(region, meta) {
    if (!spa_meta_region_is_valid(region)) break;
    const std::int64_t x0 = std::max<std::int64_t>(region->region.position.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(region->region.position.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{region->region.position.x} + region->region.size.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{region->region.position.y} + region->region.size.height, height);
    if (x1 <= x0 || y1 <= y0) continue;
    rects.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
                     static_cast<std::uint32_t>(y1 - y0)});
  }
  if (rects.empty()) return std::nullopt;
  return rects;
}

// pw_init has to run before other PipeWire calls. A local static runs it once even if two streams
// are constructed at the same time.
void initOnce() {
  static const bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

PipeWireStream::PipeWireStream() : listener_(std::make_unique<spa_hook>()) { initOnce(); }

PipeWireStream::~PipeWireStream() { close(); }

Result<void> PipeWireStream::open(int fd, std::uint32_t node, std::function<void()> ended) {
  // A second open() starts from nothing: the earlier stream is taken down without its `ended`
  // being called.
  close();
  {
    std::lock_guard hold(lock_);
    ended_ = std::move(ended);
    streaming_ = false;
  }
  loop_ = pw_thread_loop_new("velanto-pipewire", nullptr);
  if (loop_ == nullptr) {
    ::close(fd);
    return fail("no se pudo crear el hilo de PipeWire");
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  // The descriptor has no owner until pw_context_connect_fd, so the failures before it close it by
  // hand. The :: picks the system call over the member close().
  if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
    ::close(fd);
    close();
    return fail("no se pudo iniciar PipeWire");
  }
  // The loop's thread is running by now, so objects on it may be touched only under this lock.
  // Each failure below unlocks before close(), because stopping the loop waits for a thread that
  // may need the lock.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd from here
  if (core_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    close();
    return fail("no se pudo conectar con PipeWire");
  }
  stream_ = pw_stream_new(core_, "velanto-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (stream_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    close();
    return fail("no se pudo crear el flujo de PipeWire");
  }
  // The hook may still hold links from an earlier open(), and adding a listener expects a fresh
  // one.
  std::memset(listener_.get(), 0, sizeof(spa_hook));
  pw_stream_add_listener(stream_, listener_.get(), &kEvents, this);

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                maxSize = SPA_RECTANGLE(16384, 16384);
  // A rate of 0/1 is PipeWire's way to say variable: frames come when something changes. The limit
  // goes in maxFramerate instead, 30 per second by preference and up to 240.
  spa_fraction noRate = SPA_FRACTION(0, 1), defaultMax = SPA_FRACTION(30, 1), maxMax = SPA_FRACTION(240, 1);
  const spa_pod* params[1];
  // Memory the CPU reads: the compositor picks among these 4-byte layouts.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defaultMax, &noRate, &maxMax)));
  const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                   params, 1);
  pw_thread_loop_unlock(loop_);
  // A negative result is an errno with its sign turned, hence strerror(-rc). Later failures arrive
  // through onStateChanged().
  if (rc < 0) {
    close();
    return fail(std::string("no se pudo abrir el flujo de la pantalla: ") + std::strerror(-rc));
  }
  return {};
}

void PipeWireStream::close() {
  {
    std::lock_guard hold(lock_);
    ended_ = nullptr;  // our own close is not the desktop's
    next_ = nullptr;
  }
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (stream_ != nullptr) {
    {
      std::lock_guard hold(lock_);
      held_ = nullptr;  // destroyed with the stream
    }
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  if (core_ != nullptr) {
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  if (context_ != nullptr) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
  std::lock_guard hold(lock_);
  width_ = height_ = 0;
  broken_.clear();
  lastCopy_.reset();
  damage_.restart();
}

void PipeWireStream::onParamChanged(std::uint32_t id, const spa_pod* param) {
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return;
  if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    std::lock_guard hold(lock_);
    width_ = info.size.width;
    height_ = info.size.height;
    order_ = (info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA) ? PixelOrder::Rgba
                                                                                            : PixelOrder::Bgra;
    damage_.restart();
  }
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // Where the compositor can say which parts of a frame changed, only those
  // are read and compared.
  constexpr int kRegionBytes = sizeof(spa_meta_region);
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(kRegionBytes * int{kDamageRegions}, kRegionBytes, kRegionBytes * int{kDamageRegions})));
  // The frames' numbers tell when PipeWire dropped one, and its damage.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(stream_, params, 3);
}

// Going from streaming to paused takes ended_ out by swap, so a following unconnected state finds
// it empty and the call is made once. A stream that breaks before it ever ran sets broken_ without
// calling `ended`.
void PipeWireStream::onStateChanged(int state, const char* error) {
  std::function<void()> ended;
  {
    std::lock_guard hold(lock_);
    if (state == PW_STREAM_STATE_STREAMING) {
      streaming_ = true;
      return;
    }
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
      broken_ = error != nullptr ? error : "el flujo de la pantalla se cerró";
    // A running screen stream pauses or drops only when its node goes away.
    if (streaming_) {
      streaming_ = false;
      ended.swap(ended_);
    }
  }
  // Wakes waitNewerThan(), which also gives up its wait once broken_ is set. `ended` runs after
  // lock_ is released, so it may use the stream's getters.
  arrived_.notify_all();
  if (ended) ended();
}

void PipeWireStream::onProcess() {
  // Drain: only the newest buffer with a picture matters.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
    const spa_data& d = b->buffer->datas[0];
    const bool picture = d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0;
    if (!picture) {
      pw_stream_queue_buffer(stream_, b);
      continue;
    }
    {
      // Every frame's changes count, those of a frame dropped for a newer too.
      std::lock_guard hold(lock_);
      const auto* header =
          static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
      damage_.arrived(damageOf(*b->buffer, width_, height_),
                      header != nullptr ? std::optional<std::uint64_t>(header->seq) : std::nullopt);
    }
    if (newest != nullptr) pw_stream_queue_buffer(stream_, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  pw_buffer* previous = nullptr;
  {
    std::lock_guard hold(lock_);
    previous = held_;
    held_ = newest;
    ++sequence_;
    if (next_) std::exchange(next_, nullptr)();
  }
  if (previous != nullptr) pw_stream_queue_buffer(stream_, previous);
  arrived_.notify_all();
}

void PipeWireStream::onNextFrame(std::function<void()> next) {
  std::lock_guard hold(lock_);
  next_ = std::move(next);
}

void PipeWireStream::cancelNextFrame() {
  std::lock_guard hold(lock_);
  next_ = nullptr;
}

Result<PipeWireStream::HeldRows> PipeWireStream::heldRows() const {
  const spa_data& d = held_->buffer->datas[0];
  const std::size_t rowBytes = std::size_t{width_} * 4;
  const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : rowBytes;
  const std::size_t offset = d.chunk->offset % (d.maxsize > 0 ? d.maxsize : 1);
  if (stride < rowBytes || offset + stride * (height_ - 1) + rowBytes > d.maxsize)
    return fail("el escritorio mandó un cuadro de tamaño inesperado");
  return HeldRows{static_cast<const std::uint8_t*>(d.data) + offset, stride};
}

Damage PipeWireStream::takeDamage() {
  std::lock_guard hold(lock_);
  return damage_.take(broken_.empty() ? sequence_ : 0);
}

Result<CapturedPicture> PipeWireStream::area(const PictureRect& area) {
  std::lock_guard hold(lock_);
  if (!broken_.empty()) return fail("la imagen del escritorio se interrumpió: " + broken_);
  if (held_ == nullptr || width_ == 0 || height_ == 0) return fail("todavía no llega imagen del escritorio");
  if (!isPartOf(area, width_, height_)) return fail("la parte pedida no está en la pantalla");
  Result<HeldRows> rows = heldRows();
  if (!rows.ok()) return fail(rows.error());
  const std::size_t stride = rows.value().stride;
  const std::size_t partRow = std::size_t{area.width} * 4;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(partRow * area.height);
  const std::uint8_t* src = rows.value().first + std::size_t(area.y) * stride + std::size_t(area.x) * 4;
  for (std::uint32_t y = 0; y < area.height; ++y) std::memcpy(copy->data() + y * partRow, src + y * stride, partRow);
  CapturedPicture picture;
  picture.width = area.width;
  picture.height = area.height;
  picture.order = order_;
  picture.data = copy->data();
  picture.size = copy->size();
  picture.owner = std::move(copy);
  return picture;
}

std::uint64_t PipeWireStream::sequence() const {
  std::lock_guard hold(lock_);
  return sequence_;
}

// Also returns true when the stream has broken, so true does not promise a frame; newest() tells
// the two apart.
bool PipeWireStream::waitNewerThan(std::uint64_t sequence, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return arrived_.wait_for(hold, timeout, [&] { return sequence_ > sequence || !broken_.empty(); });
}

Result<StreamFrame> PipeWireStream::newest() {
  std::lock_guard hold(lock_);
  if (!broken_.empty()) return fail("la imagen del escritorio se interrumpió: " + broken_);
  if (held_ == nullptr || width_ == 0 || height_ == 0) return fail("todavía no llega imagen del escritorio");
  StreamFrame frame;
  frame.sequence = sequence_;
  std::shared_ptr<std::vector<std::uint8_t>> copy;
  if (lastCopy_ && lastCopySequence_ == sequence_) {
    copy = lastCopy_;  // the same picture as last time: no copy
  } else {
    Result<HeldRows> rows = heldRows();
    if (!rows.ok()) return fail(rows.error());
    const std::size_t rowBytes = std::size_t{width_} * 4;
    const std::size_t stride = rows.value().stride;
    for (auto& candidate : pool_) {
      if (candidate.use_count() == 1) {
        copy = candidate;
        break;
      }
    }
    if (!copy) {
      copy = std::make_shared<std::vector<std::uint8_t>>();
      if (pool_.size() < 3) pool_.push_back(copy);
    }
    copy->resize(rowBytes * height_);
    const std::uint8_t* src = rows.value().first;
    if (stride == rowBytes) {
      std::memcpy(copy->data(), src, rowBytes * height_);
    } else {
      for (std::uint32_t y = 0; y < height_; ++y) std::memcpy(copy->data() + y * rowBytes, src + y * stride, rowBytes);
    }
    lastCopy_ = copy;
    lastCopySequence_ = sequence_;
  }
  frame.picture.width = width_;
  frame.picture.height = height_;
  frame.picture.order = order_;
  frame.picture.data = copy->data();
  frame.picture.size = copy->size();
  frame.picture.owner = copy;
  return frame;
}

// Asks for a size as well as a buffer, since newest() refuses a frame while the size is unknown.
bool PipeWireStream::hasFrame() const {
  std::lock_guard hold(lock_);
  return held_ != nullptr && width_ != 0;
}

std::uint32_t PipeWireStream::width() const {
  std::lock_guard hold(lock_);
  return width_;
}

std::uint32_t PipeWireStream::height() const {
  std::lock_guard hold(lock_);
  return height_;
}

}  // namespace velanto::platform::portal
