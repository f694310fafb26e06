#pragma once

#include <atomic>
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
  void clear();
  bool is_active() const;
  std::optional<SessionMeta> current_meta() const;

 private:
  std::atomic<bool> active_{false};
  mutable std::mutex lock_;
  std::optional<SessionMeta> meta_;
};

}  // namespace velanto::state
