/*
 * Holds one approval as a flag, a counter and its metadata, and lets input through only while the
 * flag is up and the counter still matches. Strokes and changes of the counter share one mutex, so
 * neither can happen in the middle of the other. The metadata has a mutex of its own, held only
 * for a copy or a reset, so reading it does not wait for a running stroke.
 */
#include "state/session_guard.h"

#include <utility>

namespace velanto::state {

nlohmann::ordered_json toJson(const SessionMeta& meta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_id"] = meta.session_id;
  out["actor_name"] = meta.actor_name;
  return out;
}

nlohmann::ordered_json toJson(const std::optional<SessionMeta>& meta) {
  return meta ? toJson(*meta) : nlohmann::ordered_json(nullptr);
}

SessionMeta SessionGuard::approve(std::string session_id, std::string actor_name) {
  SessionMeta meta{std::move(session_id), std::move(actor_name)};
  std::lock_guard<std::mutex> strokes(strokes_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    meta_ = meta;
  }
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  active_.store(true, std::memory_order_release);
  return meta;
}

void SessionGuard::clear() {
  // Lowered before waiting, so that guarded commands refuse at once.
  active_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> strokes(strokes_);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  std::lock_guard<std::mutex> hold(lock_);
  meta_.reset();
}

std::uint64_t SessionGuard::epoch() const { return epoch_.load(std::memory_order_acquire); }

bool SessionGuard::send_stroke(std::uint64_t epoch, const std::function<void()>& stroke) {
  std::lock_guard<std::mutex> strokes(strokes_);
  // From a fresh guard, approve, clear and approve give epochs 1, 2 and 3: a stroke queued under 1
  // is refused although the flag is up again.
  if (!active_.load(std::memory_order_acquire) || epoch_.load(std::memory_order_acquire) != epoch) return false;
  stroke();
  return true;
}

bool SessionGuard::is_active() const { return active_.load(std::memory_order_acquire); }

std::optional<SessionMeta> SessionGuard::current_meta() const {
  // If clear() finishes between this check and the lock, meta_ is already empty and the answer is
  // still nullopt.
  if (!is_active()) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  return meta_;
}

}  // namespace velanto::state
