// Settings of the reference support server: command line, an optional JSON
// configuration file (--config) and, for the two tokens, a file or the
// environment. The command line overrides the file.
#pragma once

#include <QHostAddress>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "turn_credentials.h"

namespace velanto::server {

struct ServerSettings {
  QHostAddress listenAddress = QHostAddress(QStringLiteral("127.0.0.1"));
  quint16 port = 8443;
  QString technicianToken;  // empty: a random one is made at start
  QString botToken;         // empty: a random one is made at start
  QJsonArray iceServers;    // handed to agents and consoles unchanged
  TurnSettings turn;        // a TURN relay with time-limited credentials, added to iceServers
  qint64 codeTtlMs = 10 * 60 * 1000;
  qint64 idleTimeoutMs = 15 * 60 * 1000;
  qint64 maxDurationMs = 2 * 60 * 60 * 1000;
  // A session whose code was used but whose person has not answered yet is
  // ended at the later of the code's expiry and this long after the join.
  qint64 consentTimeoutMs = 2 * 60 * 1000;
  // A signaling socket that has not authenticated by then is closed.
  qint64 authTimeoutMs = 30 * 1000;
  // Wrong codes per signaling connection.
  int maxCodeAttemptsPerConnection = 5;
  // Failures judged at once per address and role within the window; past
  // that, each further attempt waits for its turn, one at a time, the turns
  // drawing further apart (a right credential too, from that address).
  int maxFailuresPerAddress = 20;
  // The same for each token (technician, bot) counted over every address;
  // an address with no failure of its own is never held back by it.
  int maxFailuresPerToken = 200;
  qint64 failureWindowMs = 10 * 60 * 1000;
  // Registrations are anonymous and cheap until someone consents: one address
  // registers at most this many a minute (the same number at once), holds at
  // most maxSessionsPerAddress live sessions, its network (IPv4 /24, IPv6 /48)
  // maxSessionsPerNetwork, and the server maxSessions in all.
  int maxRegistrationsPerAddress = 10;
  int maxSessionsPerAddress = 100;
  int maxSessionsPerNetwork = 1000;
  int maxSessions = 100000;
  // Open connections, per address (IPv6: per /64), per network and in all;
  // the total is also kept below the process's descriptor limit.
  int maxConnectionsPerAddress = 64;
  int maxConnectionsPerNetwork = 1024;
  int maxConnections = 20000;
  // New connections per address and second (twice as many at once), and TLS
  // handshakes under way per address.
  int connectionRatePerAddress = 20;
  int maxTlsHandshakesPerAddress = 8;
  // Bytes queued toward one connection that its reader has not taken (a bot
  // may have two screenshots more), and toward all of one address's.
  qint64 maxQueuedBytesPerConnection = 1024 * 1024;
  qint64 maxQueuedBytesPerAddress = 64LL * 1024 * 1024;
  // What one address may have the server hold for it in incoming messages.
  qint64 maxBytesInFlightPerAddress = 64LL * 1024 * 1024;
  // Largest signaling message after auth; only a bot screenshot may be larger.
  qint64 maxMessageBytes = 64 * 1024;
  qint64 maxScreenshotBytes = 8LL * 1024 * 1024;
  int maxPendingBotRequests = 8;
  // HTTP: until the request head is in, until the body is in, between requests.
  qint64 headerTimeoutMs = 10 * 1000;
  qint64 bodyTimeoutMs = 10 * 1000;
  qint64 keepAliveTimeoutMs = 30 * 1000;
  // Signaling sockets are pinged this often and closed after three silent periods.
  qint64 pingIntervalMs = 30 * 1000;
  // Origins allowed besides the agent's own (app://velanto) and the console's
  // own (this server's address); a development server's, for example.
  QStringList extraOrigins;
  QString tlsCertFile;
  QString tlsKeyFile;
  QString consoleDir;  // empty: looked up next to the executable
  // Accounts and the audit log live in a database in this folder; empty
  // (no --state-dir, no systemd STATE_DIRECTORY): in memory for the run.
  QString stateDir;
  qint64 auditRetentionMs = 90LL * 24 * 60 * 60 * 1000;
  // The shared technician and bot tokens (their sessions are marked
  // unverified); personal accounts work either way.
  bool sharedTokens = true;
  // Milliseconds since the epoch; replaced in tests.
  std::function<qint64()> now;
  // Milliseconds from any fixed point, never set back (the idle limit);
  // replaced in tests.
  std::function<qint64()> monotonic;
};

// "500ms", "30s", "10m", "2h" or a bare number of seconds.
std::optional<qint64> parseDurationMs(const QString &text);

// Parses the server's command line, with the configuration file it names and
// the token variables of `env`. On failure (or --help) returns nothing and sets
// `error` (the help text starts with "Usage").
std::optional<ServerSettings> parseServerArguments(
    const QStringList &args, QString *error,
    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

}  // namespace velanto::server
