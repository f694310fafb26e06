// Structured log of the server: one JSON object a line on standard error.
// Callers pass only what is safe to keep: never a code, token, secret, key,
// name or message content.
#pragma once

#include <QJsonObject>
#include <QString>

namespace velanto::server {

enum class LogLevel { Info, Warning };

// Writes {"ts": ISO-8601 UTC, "level": ..., "event": event, ...fields}.
void logEvent(const QString &event, const QJsonObject &fields = {}, LogLevel level = LogLevel::Info);

// The same for events an outsider can provoke at will (failed logins, limits):
// at most a few hundred lines a second are written, and the number of lines
// left out is reported in the next line that gets through.
void logNoisyEvent(const QString &event, const QJsonObject &fields = {});

// A limit `limit` an address group ran into: a noisy event.
void logLimitHit(const QString &limit, const QString &address);

// Silences the log (the in-process tests).
void setLogEnabled(bool enabled);

}  // namespace velanto::server
