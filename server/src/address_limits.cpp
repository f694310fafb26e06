/*
 * Turns peer addresses into text keys and keeps counters, token buckets and guess records in hash
 * tables. Connections and sessions are counted twice, under the address group and under the
 * network derived from it, so each add must be paired with a remove for the same group string.
 * Load entries go once their counters reach zero. The time-based classes read no clock: callers
 * pass nowMs, and entries leave only through prune or when a new key finds the table full. Nothing
 * here locks, so calls must not overlap.
 */
#include "address_limits.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velanto::server {

QString addressGroup(const QHostAddress &address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString();
  Q_IPV6ADDR bytes = address.toIPv6Address();
  // Clearing the low eight bytes makes all hosts of a /64 share one key: 2001:db8:1:2::9 becomes
  // 2001:db8:1:2::/64.
  for (int i = 8; i < 16; ++i) bytes[i] = 0;
  return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString networkGroup(const QString &addressGroup) {
  const qsizetype slash = addressGroup.indexOf(QLatin1Char('/'));
  const QHostAddress address(slash < 0 ? addressGroup : addressGroup.left(slash));
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    return QHostAddress(address.toIPv4Address() & 0xffffff00u).toString() + QStringLiteral("/24");
  }
  Q_IPV6ADDR bytes = address.toIPv6Address();
  for (int i = 6; i < 16; ++i) bytes[i] = 0;
  return QHostAddress(bytes).toString() + QStringLiteral("/48");
}

// All three caps are tested before anything is counted, so a refusal leaves no trace to undo. The
// lookups use constFind because operator[] would create entries for refused sources.
AddressLoad::Refusal AddressLoad::openConnection(const QString &group, int maxPerGroup, int maxPerNetwork,
                                                 int maxTotal) {
  if (totalConnections_ >= maxTotal) return Refusal::Total;
  const auto e = entries_.constFind(group);
  if (e != entries_.cend() && e->connections >= maxPerGroup) return Refusal::Address;
  const QString network = networkGroup(group);
  const auto n = networks_.constFind(network);
  if (n != networks_.cend() && n->connections >= maxPerNetwork) return Refusal::Network;
  ++entries_[group].connections;
  ++networks_[network].connections;
  ++totalConnections_;
  return Refusal::None;
}

void AddressLoad::closeConnection(const QString &group) {
  auto it = entries_.find(group);
  // An unmatched close stops here, which keeps totalConnections_ equal to the sum over the
  // entries.
  if (it == entries_.end() || it->connections == 0) return;
  --it->connections;
  --totalConnections_;
  const QString network = networkGroup(group);
  auto n = networks_.find(network);
  if (n != networks_.end() && n->connections > 0) --n->connections;
  dropNetworkIfEmpty(network);
  dropIfEmpty(group);
}

bool AddressLoad::beginHandshake(const QString &group, int maxPerGroup) {
  Entry &e = entries_[group];
  if (e.handshakes >= maxPerGroup) {
    // operator[] above may have just created this entry, as happens with a cap of 0. The drop can
    // leave e dangling, so nothing may touch it afterwards.
    dropIfEmpty(group);
    return false;
  }
  ++e.handshakes;
  return true;
}

void AddressLoad::endHandshake(const QString &group) {
  auto it = entries_.find(group);
  if (it == entries_.end() || it->handshakes == 0) return;
  --it->handshakes;
  dropIfEmpty(group);
}

bool AddressLoad::reserveBytes(const QString &group, qint64 bytes, qint64 budget) {
  Entry &e = entries_[group];
  // All or nothing, and reaching the budget exactly is allowed: with 900 held of 1000, a request
  // for 100 passes while 200 is refused and 900 stays held.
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

void AddressLoad::addOutput(const QString &group, qint64 delta) {
  if (delta == 0) return;
  Entry &e = entries_[group];
  // A negative delta reports bytes that have left the queue; the floor at zero keeps an excess one
  // from giving the group credit.
  e.output = std::max<qint64>(0, e.output + delta);
  dropIfEmpty(group);
}

qint64 AddressLoad::output(const QString &group) const {
  const auto it = entries_.constFind(group);
  return it == entries_.cend() ? 0 : it->output;
}

// No cap is applied here, unlike openConnection; sessions and networkSessions expose the counts to
// compare beforehand.
void AddressLoad::addSession(const QString &group) {
  ++entries_[group].sessions;
  ++networks_[networkGroup(group)].sessions;
}

void AddressLoad::removeSession(const QString &group) {
  auto it = entries_.find(group);
  if (it == entries_.end() || it->sessions == 0) return;
  --it->sessions;
  const QString network = networkGroup(group);
  auto n = networks_.find(network);
  if (n != networks_.end() && n->sessions > 0) --n->sessions;
  dropNetworkIfEmpty(network);
  dropIfEmpty(group);
}

int AddressLoad::sessions(const QString &group) const {
  const auto it = entries_.constFind(group);
  return it == entries_.cend() ? 0 : it->sessions;
}

int AddressLoad::networkSessions(const QString &group) const {
  const auto it = networks_.constFind(networkGroup(group));
  return it == networks_.cend() ? 0 : it->sessions;
}

int AddressLoad::connections(const QString &group) const {
  const auto it = entries_.constFind(group);
  return it == entries_.cend() ? 0 : it->connections;
}

// Erasing invalidates iterators and references to the entry, so callers do this last. A counter
// added to Entry must join this test, or it would be lost while still in use.
void AddressLoad::dropIfEmpty(const QString &group) {
  auto it = entries_.find(group);
  if (it != entries_.end() && it->connections == 0 && it->handshakes == 0 && it->bytes == 0 && it->output == 0 &&
      it->sessions == 0) {
    entries_.erase(it);
  }
}

void AddressLoad::dropNetworkIfEmpty(const QString &network) {
  auto it = networks_.find(network);
  if (it != networks_.end() && it->connections == 0 && it->sessions == 0) networks_.erase(it);
}

// ---------------------------------------------------------------- rates

bool RateLimiter::take(const QString &key, qint64 nowMs, double perMinute, double burst) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) {
      prune(nowMs, perMinute, burst);
      if (buckets_.size() >= maxKeys_) {
        // Every bucket is in use: the least recently used make room.
        std::vector<std::pair<qint64, QString>> byAge;
        byAge.reserve(static_cast<size_t>(buckets_.size()));
        for (auto b = buckets_.cbegin(); b != buckets_.cend(); ++b) byAge.emplace_back(b->lastMs, b.key());
        // One more than an eighth goes at once, so the scan is not repeated for each new key: a
        // full table of 100000 loses 12501. nth_element only partitions by age, which is cheaper
        // than a full sort.
        const auto cut = byAge.begin() + static_cast<qsizetype>(byAge.size() / 8 + 1);
        std::nth_element(byAge.begin(), cut, byAge.end());
        for (auto v = byAge.begin(); v != cut; ++v) buckets_.remove(v->second);
      }
    }
    // Inserted only after the evictions, since removals would invalidate the iterator. A new key
    // starts with a full burst.
    it = buckets_.insert(key, Bucket{burst, nowMs});
  }
  // Tokens accrue by elapsed time: at 60 a minute, 500 ms adds 0.5. A clock that steps back adds
  // nothing rather than taking tokens away.
  const double refill = static_cast<double>(std::max<qint64>(0, nowMs - it->lastMs)) * perMinute / 60000.0;
  it->tokens = std::min(burst, it->tokens + refill);
  it->lastMs = nowMs;
  if (it->tokens < 1.0) return false;
  it->tokens -= 1.0;
  return true;
}

void RateLimiter::prune(qint64 nowMs, double perMinute, double burst) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double refill = static_cast<double>(std::max<qint64>(0, nowMs - it->lastMs)) * perMinute / 60000.0;
    // A bucket that would be full by now equals the one take creates for an unknown key, so
    // dropping it changes no outcome.
    it = it->tokens + refill >= burst ? buckets_.erase(it) : std::next(it);
  }
}

// ---------------------------------------------------------------- guesses

qint64 GuessGate::spacingFor(int count) const {
  if (count < free_) return 0;
  const int excess = count - free_;
  // Stops the shift below from overflowing. The ceiling is reached much earlier: excess 0 gives
  // 250 ms, 6 gives 16000, and 7 would give 32000 and is cut to 30000.
  if (excess >= 20) return kMaxDelayMs;
  return std::min<qint64>(kMaxDelayMs, kFirstDelayMs << excess);
}

GuessGate::Entry &GuessGate::entry(const QString &key, qint64 nowMs) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= maxKeys_) {
      prune(nowMs);
      if (entries_.size() >= maxKeys_) evictOldest();
    }
    it = entries_.insert(key, Entry{0, 0, nowMs, 0, nowMs});
  }
  // A new window forgets failures and turns but keeps nextSlotMs, so a wait already imposed
  // outlasts the window.
  if (nowMs - it->windowStartMs >= windowMs_) {
    it->count = 0;
    it->turns = 0;
    it->windowStartMs = nowMs;
  }
  it->lastMs = nowMs;
  return *it;
}

void GuessGate::evictOldest() {
  std::vector<std::pair<qint64, QString>> byAge;
  byAge.reserve(static_cast<size_t>(entries_.size()));
  for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) byAge.emplace_back(it->lastMs, it.key());
  const auto cut = byAge.begin() + static_cast<qsizetype>(byAge.size() / 8 + 1);
  std::nth_element(byAge.begin(), cut, byAge.end());
  for (auto it = byAge.begin(); it != cut; ++it) entries_.remove(it->second);
}

void GuessGate::fail(const QString &key, qint64 nowMs) { ++entry(key, nowMs).count; }

// Reads an expired window as zero without resetting it; being const, it leaves that to entry.
int GuessGate::failures(const QString &key, qint64 nowMs) const {
  const auto it = entries_.constFind(key);
  if (it == entries_.cend() || nowMs - it->windowStartMs >= windowMs_) return 0;
  return it->count;
}

qint64 GuessGate::nextSlot(const QString &key) const {
  const auto it = entries_.constFind(key);
  return it == entries_.cend() ? 0 : it->nextSlotMs;
}

void GuessGate::takeSlot(const QString &key, qint64 atMs, qint64 nowMs) {
  Entry &e = entry(key, nowMs);
  // Attempts still waiting count as the failures they will likely be: forty
  // sockets at once get turns as far apart as forty guesses one by one.
  e.nextSlotMs = atMs + std::max<qint64>(kFirstDelayMs, spacingFor(std::max(e.count, free_ + e.turns)));
  ++e.turns;
}

void GuessGate::prune(qint64 nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Both conditions matter: erasing a key whose slot is still ahead would make nextSlot return 0
    // and end its wait early.
    const bool forgotten = nowMs - it->windowStartMs >= windowMs_ && it->nextSlotMs <= nowMs;
    it = forgotten ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace velanto::server
