#include "origin_policy.h"

#include <QString>

namespace velanto::server {

OriginKind classifyOrigin(const QByteArray &origin, const QByteArray &host, const QStringList &extraOrigins) {
  // Programs other than browsers send no Origin; an Origin is a browser
  // telling which page opened the request, and only two pages may.
  if (origin.isEmpty()) return OriginKind::None;
  const QString o = QString::fromLatin1(origin);
  if (o == QLatin1String(kAgentOrigin)) return OriginKind::Agent;
  if (extraOrigins.contains(o)) return OriginKind::Extra;
  // The console is served by this server: its origin names the Host the
  // browser reached us under (a TLS-terminating proxy may change the scheme).
  const qsizetype sep = o.indexOf(QLatin1String("://"));
  if (sep > 0 && !host.isEmpty() && o.mid(sep + 3).compare(QString::fromLatin1(host), Qt::CaseInsensitive) == 0) {
    const QString scheme = o.left(sep);
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) return OriginKind::Console;
  }
  return OriginKind::Refused;
}

}  // namespace velanto::server
