// Time-limited TURN credentials (the TURN REST scheme that coturn's
// use-auth-secret speaks): the relay and this server share one secret; a
// username is "<expiry in Unix seconds>:<label>" and its password is
// base64(HMAC-SHA1(secret, username)). The relay checks a password without
// asking anyone, and refuses it once the expiry has passed.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace velanto::server {

struct TurnSettings {
  QStringList urls;   // turn:/turns: addresses of the relay; none: no TURN entry
  QByteArray secret;  // the relay's static-auth-secret
  qint64 ttlMs = 24LL * 3600 * 1000;
};

// The ICE server entry for one party: {"urls", "username", "credential"}.
QJsonObject turnIceServer(const TurnSettings &turn, qint64 nowMs, const QString &label);

// The fixed ICE servers, followed by a fresh TURN entry when a relay is set.
QJsonArray iceServersWithTurn(const QJsonArray &fixed, const TurnSettings &turn, qint64 nowMs, const QString &label);

// Reads the relay's shared secret from a file (surrounding white space
// dropped). The file must not be readable by group or others. On failure
// returns nothing and sets `error`.
std::optional<QByteArray> readTurnSecretFile(const QString &path, QString *error);

}  // namespace velanto::server
