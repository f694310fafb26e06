#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/portal/stream_damage.h"
#include "platform/screen_capture.h"

struct pw_buffer;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;
struct spa_hook;
struct spa_pod;

namespace velanto::platform::portal {

// One frame as the stream hands it: the picture in the captured-picture form
// and the number of the compositor's frame it came from. Two frames with the
// same sequence hold the same picture; a change detector can start there.
struct StreamFrame {
  CapturedPicture picture;
  std::uint64_t sequence = 0;
};

// Reads one PipeWire video stream (a node behind a remote the portal opened)
// on PipeWire's own thread and keeps the newest buffer the compositor sent,
// handing its own earlier one back. A frame is copied out only when asked
// for, into buffers that are reused once nobody holds them.
class PipeWireStream {
 public:
  PipeWireStream();
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Takes `fd` (closed by the stream in every case). `ended` runs on
  // PipeWire's thread, once, when a stream that was running stops: the
  // compositor took the node away (the desktop's "stop sharing").
  Result<void> open(int fd, std::uint32_t node, std::function<void()> ended = nullptr);
  void close();

  // The newest frame; fails while none has arrived or the stream broke.
  Result<StreamFrame> newest();
  // What changed since the last call (see StreamDamage).
  Damage takeDamage();
  // `area` of the newest frame alone (in its pixels, inside it).
  Result<CapturedPicture> area(const PictureRect& area);
  // The sequence of the newest frame (0 before the first).
  std::uint64_t sequence() const;
  // Waits until a frame newer than `sequence` arrives; false after `timeout`.
  bool waitNewerThan(std::uint64_t sequence, std::chrono::milliseconds timeout);
  // Calls `next` once, on PipeWire's thread, when the next frame arrives;
  // replaces a call not made yet. `next` must not call back into the stream.
  void onNextFrame(std::function<void()> next);
  // Drops that call: once this returns it is not made.
  void cancelNextFrame();
  // Whether a frame has arrived since open().
  bool hasFrame() const;
  // Frame size in pixels once the format is known (0 before).
  std::uint32_t width() const;
  std::uint32_t height() const;

  // PipeWire's callbacks (its thread).
  void onProcess();
  void onParamChanged(std::uint32_t id, const spa_pod* param);
  void onStateChanged(int state, const char* error);

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<spa_hook> listener_;

  mutable std::mutex lock_;
  std::condition_variable arrived_;
  pw_buffer* held_ = nullptr;  // the newest buffer, kept from the compositor until a newer one
  // Where held_'s rows start and how far apart they are, once checked to lie
  // inside its memory (lock_ held, held_ set).
  struct HeldRows {
    const std::uint8_t* first;
    std::size_t stride;
  };
  Result<HeldRows> heldRows() const;
  std::uint64_t sequence_ = 0;
  StreamDamage damage_;  // of the frames since the last takeDamage
  std::uint32_t width_ = 0, height_ = 0;
  PixelOrder order_ = PixelOrder::Bgra;
  std::string broken_;
  bool streaming_ = false;
  std::function<void()> ended_;
  std::function<void()> next_;
  // Copies handed out; a buffer is reused when only the pool holds it.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool_;
  std::shared_ptr<std::vector<std::uint8_t>> lastCopy_;
  std::uint64_t lastCopySequence_ = 0;
};

}  // namespace velanto::platform::portal
