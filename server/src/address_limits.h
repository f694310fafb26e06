// What the server counts per source so that no single source can take it
// down or lock others out: open connections, bytes it may hold in flight, live
// sessions, and failures that slow their author down.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <deque>

namespace velanto::server {

// The key one source is counted under: its IPv4 address (IPv4-mapped IPv6
// folded to IPv4), or the /64 of an IPv6 address, which one subscriber holds
// as a whole.
QString addressGroup(const QHostAddress &address);

class AddressLoad {
 public:
  // Counts a connection unless the group or the whole server is full.
  bool openConnection(const QString &group, int maxPerGroup, int maxTotal);
  void closeConnection(const QString &group);
  // Bytes the server may end up buffering for the group's incoming messages.
  bool reserveBytes(const QString &group, qint64 bytes, qint64 budget);
  void releaseBytes(const QString &group, qint64 bytes);
  void addSession(const QString &group);
  void removeSession(const QString &group);
  int sessions(const QString &group) const;
  int connections(const QString &group) const;
  int totalConnections() const { return totalConnections_; }

 private:
  struct Entry {
    int connections = 0;
    qint64 bytes = 0;
    int sessions = 0;
  };
  void dropIfEmpty(const QString &group);
  QHash<QString, Entry> entries_;
  int totalConnections_ = 0;
};

// Failures within a sliding window. The first `freeFailures` of a key are
// answered at once; each one after that is held a little longer (doubling up
// to a ceiling). Nothing is ever refused for the count alone, so a valid
// credential from the same place still gets in.
class FailureThrottle {
 public:
  FailureThrottle(int freeFailures, qint64 windowMs) : free_(freeFailures), windowMs_(windowMs) {}
  // Records a failure at `nowMs`; returns how long its answer should wait.
  qint64 fail(const QString &key, qint64 nowMs);
  // The wait a failure would get now, without recording one.
  qint64 delayFor(const QString &key, qint64 nowMs);
  void prune(qint64 nowMs);
  static constexpr qint64 kFirstDelayMs = 250;
  static constexpr qint64 kMaxDelayMs = 30 * 1000;

 private:
  qint64 delayForCount(qsizetype count) const;
  int free_;
  qint64 windowMs_;
  QHash<QString, std::deque<qint64>> failures_;
};

}  // namespace velanto::server
