// What the server counts per source so that no single source can take it
// down or lock others out: open connections, TLS handshakes under way, bytes
// it may hold in flight either way, live sessions, the rate of new
// connections and registrations, and failed guesses that slow their author
// down.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

namespace velanto::server {

// The key one source is counted under: its IPv4 address (IPv4-mapped IPv6
// folded to IPv4), or the /64 of an IPv6 address, which one subscriber holds
// as a whole.
QString addressGroup(const QHostAddress &address);

// The wider network an address group belongs to: its IPv4 /24 or IPv6 /48,
// what one customer typically holds. Caps per network keep someone with a
// few hundred addresses from holding every place.
QString networkGroup(const QString &addressGroup);

class AddressLoad {
 public:
  enum class Refusal { None, Total, Address, Network };
  // Counts a connection unless its group, its network or the whole server is full.
  Refusal openConnection(const QString &group, int maxPerGroup, int maxPerNetwork, int maxTotal);
  void closeConnection(const QString &group);
  // TLS handshakes under way (each costs a millisecond or so of the one thread).
  bool beginHandshake(const QString &group, int maxPerGroup);
  void endHandshake(const QString &group);
  // Bytes the server may end up buffering for the group's incoming messages.
  bool reserveBytes(const QString &group, qint64 bytes, qint64 budget);
  void releaseBytes(const QString &group, qint64 bytes);
  // Bytes queued toward the group's connections and not yet taken by the kernel.
  void addOutput(const QString &group, qint64 delta);
  qint64 output(const QString &group) const;
  void addSession(const QString &group);
  void removeSession(const QString &group);
  int sessions(const QString &group) const;
  int networkSessions(const QString &group) const;
  int connections(const QString &group) const;
  int totalConnections() const { return totalConnections_; }
  int groupCount() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    int connections = 0;
    int handshakes = 0;
    qint64 bytes = 0;
    qint64 output = 0;
    int sessions = 0;
  };
  struct Network {
    int connections = 0;
    int sessions = 0;
  };
  void dropIfEmpty(const QString &group);
  void dropNetworkIfEmpty(const QString &network);
  QHash<QString, Entry> entries_;
  QHash<QString, Network> networks_;
  int totalConnections_ = 0;
};

// Token buckets per key: `burst` at once, then `perMinute` a minute. The
// table is bounded: full buckets carry no information and are dropped when
// pruned, and past `maxKeys` the least recently used go first.
class RateLimiter {
 public:
  explicit RateLimiter(qsizetype maxKeys = 100000) : maxKeys_(maxKeys) {}
  // Takes one token of `key` if there is one.
  bool take(const QString &key, qint64 nowMs, double perMinute, double burst);
  void prune(qint64 nowMs, double perMinute, double burst);
  qsizetype size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    qint64 lastMs = 0;
  };
  qsizetype maxKeys_;
  QHash<QString, Bucket> buckets_;
};

// Failed guesses of a credential per key (an address and role, or a shared
// token) within a window. Up to `freeFailures` a key's attempts are judged at
// once; past that each further attempt is judged only at the key's next slot,
// one at a time, and the slots draw further apart (doubling up to a ceiling),
// so a guesser gets a few judgements a second at most however many sockets it
// opens. Nothing is refused for the count alone. The table is bounded without
// ever being cleared whole: past `maxKeys` the keys idle longest go first.
class GuessGate {
 public:
  GuessGate(int freeFailures, qint64 windowMs, qsizetype maxKeys = 100000)
      : free_(freeFailures), windowMs_(windowMs), maxKeys_(maxKeys) {}
  void fail(const QString &key, qint64 nowMs);
  int failures(const QString &key, qint64 nowMs) const;
  // Past the free allowance: attempts of this key wait for a slot.
  bool over(const QString &key, qint64 nowMs) const { return failures(key, nowMs) >= free_; }
  // The earliest time the key's next attempt may be judged.
  qint64 nextSlot(const QString &key) const;
  // An attempt of the key is judged at `atMs`; the one after waits its spacing.
  void takeSlot(const QString &key, qint64 atMs, qint64 nowMs);
  // Time between two judgements of a key with `count` failures.
  qint64 spacingFor(int count) const;
  void prune(qint64 nowMs);
  qsizetype size() const { return entries_.size(); }

  static constexpr qint64 kFirstDelayMs = 250;
  static constexpr qint64 kMaxDelayMs = 30 * 1000;

 private:
  struct Entry {
    int count = 0;
    int turns = 0;  // turns handed out in the window, judged or still waiting
    qint64 windowStartMs = 0;
    qint64 nextSlotMs = 0;
    qint64 lastMs = 0;
  };
  Entry &entry(const QString &key, qint64 nowMs);
  void evictOldest();
  int free_;
  qint64 windowMs_;
  qsizetype maxKeys_;
  QHash<QString, Entry> entries_;
};

}  // namespace velanto::server
