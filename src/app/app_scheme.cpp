/*
 * Serves the embedded pages to the web engine under a custom scheme and decides which addresses
 * count as the app's own. The scheme is registered first; after that each request is checked for
 * method and host, its path is mapped into the resource folder, and the file's bytes are sent back
 * with a type taken from the suffix. HTML gets the content policy inserted on the way out.
 */
#include "app/app_scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velanto::app {

void registerAppScheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax makes the part after the slashes parse as a host, which isAppOrigin and
  // requestStarted compare.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

#if defined(VELANTO_DEV_SERVER_URL)
// A development build shows the pages of the development server instead of the
// embedded ones, and trusts that origin (and only it) with the bridge.
QUrl appUrl(const QString& pathAndQuery) {
  return QUrl(QStringLiteral(VELANTO_DEV_SERVER_URL "/") + pathAndQuery);
}

bool isAppOrigin(const QUrl& url) {
  const QUrl dev(QStringLiteral(VELANTO_DEV_SERVER_URL));
  return url.scheme() == dev.scheme() && url.host() == dev.host() && url.port() == dev.port();
}
#else
QUrl appUrl(const QString& pathAndQuery) {
  return QUrl(QStringLiteral("%1://%2/%3").arg(QLatin1String(kAppScheme), QLatin1String(kAppHost), pathAndQuery));
}

bool isAppOrigin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}
#endif

QByteArray withContentSecurityPolicy(const QByteArray& html) {
  const QByteArray meta =
      QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kContentSecurityPolicy + "\">";
  // Lowercasing finds the tag in any case and keeps the length, so offsets found here also fit the
  // original html.
  const QByteArray lower = html.toLower();
  int head = lower.indexOf("<head");
  if (head >= 0) {
    const int close = lower.indexOf('>', head);
    if (close >= 0) return html.left(close + 1) + meta + html.mid(close + 1);
  }
  // No <head>: put the policy before anything else so it still comes first.
  return meta + html;
}

QString resourcePathFor(const QString& urlPath) {
  QString path = urlPath.isEmpty() || urlPath == QLatin1String("/") ? QStringLiteral("/index.html") : urlPath;
  if (!path.startsWith('/')) path.prepend('/');
  // Cleaning resolves inner steps first: "/a/../b.js" becomes "/b.js" and then ":/dist/b.js". A
  // ".." still present gives an empty result, even inside a name such as "/a..b.js".
  const QString clean = QDir::cleanPath(path);
  if (clean.contains(QLatin1String("..")) || !clean.startsWith('/')) return {};
  return QStringLiteral(":/dist") + clean;
}

namespace {

QByteArray mimeTypeFor(const QString& path) {
  static const QHash<QString, QByteArray> types{
      {"html", "text/html"},  {"js", "text/javascript"}, {"css", "text/css"},      {"json", "application/json"},
      {"png", "image/png"},   {"svg", "image/svg+xml"},  {"ico", "image/x-icon"}, {"woff2", "font/woff2"},
      {"txt", "text/plain"},
  };
  return types.value(QFileInfo(path).suffix().toLower(), "application/octet-stream");
}

}  // namespace

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (job->requestUrl().host() != QLatin1String(kAppHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString path = resourcePathFor(job->requestUrl().path());
  QFile file(path);
  // An empty path means resourcePathFor refused it; it fails the same way as a missing file.
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body = file.readAll();
  const QByteArray mime = mimeTypeFor(path);
  if (mime == "text/html") body = withContentSecurityPolicy(body);
  // The job owns the buffer, which must outlive this call because the engine reads it after
  // reply() returns.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  job->reply(mime, buffer);
}

}  // namespace velanto::app
