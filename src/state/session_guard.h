#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velanto::state {

// The session and remote party of an approved session.
struct SessionMeta {
  std::string session_id;
  std::string actor_name;
  bool operator==(const SessionMeta&) const = default;
};

// {"session_id": ..., "actor_name": ...} in that order.
nlohmann::ordered_json toJson(const SessionMeta& meta);
// The object above, or null.
nlohmann::ordered_json toJson(const std::optional<SessionMeta>& meta);

// The native half of consent. Capture and input look only at the flag, which
// is read without the lock so that a stream of guarded commands never waits.
//
// Ordering: approve stores the metadata before raising the flag, clear lowers
// the flag before dropping the metadata, so whoever sees the flag raised also
// finds the metadata of that approval (or of a later one).
class SessionGuard {
 public:
  SessionGuard() = default;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  SessionMeta approve(std::string session_id, std::string actor_name);
  // Waits for a stroke that is being sent (see send_stroke): once clear()
  // has returned, no input of any approval reaches the desktop.
  void clear();
  bool is_active() const;
  std::optional<SessionMeta> current_meta() const;

  // Changes with every approval and every end. Input is queued with the
  // epoch of the approval it was asked under, and is refused once that
  // approval is over, even if another one has begun since.
  std::uint64_t epoch() const;

  // Runs `stroke` (one indivisible group of input events, sent and flushed)
  // if the approval of `epoch` is still the active one, and answers whether
  // it ran. approve() and clear() wait for a running stroke. The stroke must
  // not call back into the guard.
  bool send_stroke(std::uint64_t epoch, const std::function<void()>& stroke);

 private:
  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::mutex lock_;
  std::optional<SessionMeta> meta_;
  // Held for the whole of a stroke; approve and clear take it to change the epoch.
  std::mutex strokes_;
};

}  // namespace velanto::state
