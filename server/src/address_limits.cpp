#include "address_limits.h"

#include <algorithm>

namespace velanto::server {

QString addressGroup(const QHostAddress &address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString();
  Q_IPV6ADDR bytes = address.toIPv6Address();
  for (int i = 8; i < 16; ++i) bytes[i] = 0;
  return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

bool AddressLoad::openConnection(const QString &group, int maxPerGroup, int maxTotal) {
  if (totalConnections_ >= maxTotal) return false;
  Entry &e = entries_[group];
  if (e.connections >= maxPerGroup) {
    dropIfEmpty(group);
    return false;
  }
  ++e.connections;
  ++totalConnections_;
  return true;
}

void AddressLoad::closeConnection(const QString &group) {
  auto it = entries_.find(group);
  if (it == entries_.end() || it->connections == 0) return;
  --it->connections;
  --totalConnections_;
  dropIfEmpty(group);
}

bool AddressLoad::reserveBytes(const QString &group, qint64 bytes, qint64 budget) {
  Entry &e = entries_[group];
  if (e.bytes + bytes > budget) {
    dropIfEmpty(group);
    return false;
  }
  e.bytes += bytes;
  return true;
}

void AddressLoad::releaseBytes(const QString &group, qint64 bytes) {
  auto it = entries_.find(group);
  if (it == entries_.end()) return;
  it->bytes = std::max<qint64>(0, it->bytes - bytes);
  dropIfEmpty(group);
}

void AddressLoad::addSession(const QString &group) { ++entries_[group].sessions; }

void AddressLoad::removeSession(const QString &group) {
  auto it = entries_.find(group);
  if (it == entries_.end() || it->sessions == 0) return;
  --it->sessions;
  dropIfEmpty(group);
}

int AddressLoad::sessions(const QString &group) const {
  const auto it = entries_.constFind(group);
  return it == entries_.cend() ? 0 : it->sessions;
}

int AddressLoad::connections(const QString &group) const {
  const auto it = entries_.constFind(group);
  return it == entries_.cend() ? 0 : it->connections;
}

void AddressLoad::dropIfEmpty(const QString &group) {
  auto it = entries_.find(group);
  if (it != entries_.end() && it->connections == 0 && it->bytes == 0 && it->sessions == 0) entries_.erase(it);
}

qint64 FailureThrottle::delayForCount(qsizetype count) const {
  if (count <= free_) return 0;
  const qsizetype excess = count - free_;
  if (excess > 20) return kMaxDelayMs;
  return std::min<qint64>(kMaxDelayMs, kFirstDelayMs << (excess - 1));
}

qint64 FailureThrottle::fail(const QString &key, qint64 nowMs) {
  auto &q = failures_[key];
  while (!q.empty() && q.front() <= nowMs - windowMs_) q.pop_front();
  q.push_back(nowMs);
  return delayForCount(static_cast<qsizetype>(q.size()));
}

qint64 FailureThrottle::delayFor(const QString &key, qint64 nowMs) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return 0;
  while (!it->empty() && it->front() <= nowMs - windowMs_) it->pop_front();
  return delayForCount(static_cast<qsizetype>(it->size()) + 1);
}

void FailureThrottle::prune(qint64 nowMs) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    while (!it->empty() && it->front() <= nowMs - windowMs_) it->pop_front();
    it = it->empty() ? failures_.erase(it) : std::next(it);
  }
  // A flood of distinct keys cannot grow the table without bound either.
  constexpr qsizetype kMaxKeys = 200000;
  if (failures_.size() > kMaxKeys) failures_.clear();
}

}  // namespace velanto::server
