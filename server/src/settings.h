// Settings of the reference support server. They come only from the command
// line; nothing is read from or written to disk except the console files.
#pragma once

#include <QHostAddress>
#include <QJsonArray>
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
  // A signaling socket that has not authenticated by then is closed.
  qint64 authTimeoutMs = 30 * 1000;
  // Wrong codes: per signaling connection, and per source address within a window.
  int maxCodeAttemptsPerConnection = 5;
  int maxFailuresPerAddress = 20;
  qint64 failureWindowMs = 10 * 60 * 1000;
  // Registrations are anonymous; these bound what one address, or all, can hold.
  int maxRegistrationsPerAddress = 60;
  int maxSessions = 5000;
  QString consoleDir;  // empty: looked up next to the executable
  // Milliseconds since the epoch; replaced in tests.
  std::function<qint64()> now;
};

// "500ms", "30s", "10m", "2h" or a bare number of seconds.
std::optional<qint64> parseDurationMs(const QString &text);

// Parses the server's command line. On failure returns nothing and sets `error`.
std::optional<ServerSettings> parseServerArguments(const QStringList &args, QString *error);

}  // namespace velanto::server
