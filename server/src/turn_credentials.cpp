/*
 * Derives expiring relay logins from a shared secret and reads that secret from disk.
 * iceServersWithTurn() calls turnIceServer() for a new entry each time; no login is stored, since
 * it follows from the clock, the label and the secret.
 */
#include "turn_credentials.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileDevice>
#include <QMessageAuthenticationCode>

namespace velanto::server {

QJsonObject turnIceServer(const TurnSettings &turn, qint64 nowMs, const QString &label) {
  // Division rounds down: 5500 ms plus a ttl of 60000 gives second 65.
  const qint64 expiry = (nowMs + turn.ttlMs) / 1000;
  const QString username = QStringLiteral("%1:%2").arg(expiry).arg(label);
  // The MAC covers the expiry too, so a changed username no longer matches its password.
  const QByteArray mac =
      QMessageAuthenticationCode::hash(username.toUtf8(), turn.secret, QCryptographicHash::Sha1);
  return {
      {QStringLiteral("urls"), QJsonArray::fromStringList(turn.urls)},
      {QStringLiteral("username"), username},
      {QStringLiteral("credential"), QString::fromLatin1(mac.toBase64())},
  };
}

QJsonArray iceServersWithTurn(const QJsonArray &fixed, const TurnSettings &turn, qint64 nowMs, const QString &label) {
  if (turn.urls.isEmpty()) return fixed;
  QJsonArray all = fixed;
  all.append(turnIceServer(turn, nowMs, label));
  return all;
}

// `error` is written unchecked, so it must not be null.
std::optional<QByteArray> readTurnSecretFile(const QString &path, QString *error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("No se pudo leer el secreto TURN %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  // As ssh does with its keys: a secret that others can read is already spent.
  if (file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
    *error = QStringLiteral("El secreto TURN %1 no debe ser accesible para el grupo ni para otros (chmod 600).").arg(path);
    return std::nullopt;
  }
  // Trimmed before measuring, so a final newline does not count towards the 16.
  const QByteArray secret = file.read(4096).trimmed();
  if (secret.size() < 16) {
    *error = QStringLiteral("El secreto TURN de %1 debe tener al menos 16 caracteres.").arg(path);
    return std::nullopt;
  }
  return secret;
}

}  // namespace velanto::server
