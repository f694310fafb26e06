/*
 * Writes log events as single JSON lines to standard error, with one switch that silences them
 * all. Noisy events first pass a per-second budget that they share, whatever their kind.
 */
#include "json_log.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <cstdio>

namespace velanto::server {
namespace {

bool enabled = true;

void write(const QString &event, QJsonObject fields, LogLevel level) {
  if (!enabled) return;
  // Inserted after the caller's fields, so these three keys win over fields of the same name.
  fields.insert(QStringLiteral("ts"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  fields.insert(QStringLiteral("level"), level == LogLevel::Warning ? QStringLiteral("warning") : QStringLiteral("info"));
  fields.insert(QStringLiteral("event"), event);
  QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
  line.append('\n');
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

void logEvent(const QString &event, const QJsonObject &fields, LogLevel level) { write(event, fields, level); }

void logNoisyEvent(const QString &event, const QJsonObject &fields) {
  constexpr int kLinesPerSecond = 200;
  static QElapsedTimer window;
  static int written = 0;
  static qint64 dropped = 0;
  if (!window.isValid() || window.elapsed() >= 1000) {
    window.start();
    written = 0;
  }
  // Of 250 events in one window, 200 are written and 50 counted; the first event of the next
  // window carries lines_left_out 50. Until another noisy event comes, that number stays
  // unreported.
  if (written >= kLinesPerSecond) {
    ++dropped;
    return;
  }
  ++written;
  QJsonObject f = fields;
  if (dropped > 0) {
    f.insert(QStringLiteral("lines_left_out"), static_cast<double>(dropped));
    dropped = 0;
  }
  write(event, f, LogLevel::Warning);
}

void setLogEnabled(bool on) { enabled = on; }

void logLimitHit(const QString &limit, const QString &address) {
  logNoisyEvent(QStringLiteral("limit"), {{QStringLiteral("limit"), limit}, {QStringLiteral("address"), address}});
}

}  // namespace velanto::server
