#include "app/app_scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <algorithm>
#include <cstring>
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

namespace {

// The reply's body, read by the web view straight from the message: a whole
// frame is megabytes, and a QByteArray of it would be one more copy.
class MessageDevice final : public QIODevice {
 public:
  MessageDevice(std::string bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {
    open(QIODevice::ReadOnly);
  }
  qint64 size() const override { return static_cast<qint64>(bytes_.size()); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 n = std::min<qint64>(maxSize, size() - pos());
    if (n <= 0) return 0;
    std::memcpy(data, bytes_.data() + pos(), static_cast<std::size_t>(n));
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::string bytes_;
};

}  // namespace

std::optional<nlohmann::json> streamArguments(const QUrlQuery& query) {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (key != QLatin1String("since") && key != QLatin1String("wait") && key != QLatin1String("maxWidth"))
      return std::nullopt;
    if (args.contains(key.toStdString())) return std::nullopt;
    // Digits only: toULongLong alone would also take signs and spaces.
    if (value.isEmpty() || value.size() > 19) return std::nullopt;
    for (const QChar c : value)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qulonglong number = value.toULongLong(&ok);
    if (!ok) return std::nullopt;
    args[key.toStdString()] = static_cast<std::uint64_t>(number);
  }
  return args;
}

void AppSchemeHandler::serveStream(QWebEngineUrlRequestJob* job) {
  // Only the shell's own pages read the person's screen, and only through
  // the session guard the dispatcher applies to every capture.
  if (!stream_ || !isAppOrigin(job->initiator())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::optional<nlohmann::json> args = streamArguments(QUrlQuery(job->requestUrl()));
  if (!args) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // A held answer may come after the page gave up on the request.
  QPointer<QWebEngineUrlRequestJob> pending(job);
  stream_(*args, [pending](Result<std::string> reply) {
    if (!pending) return;
    if (!reply.ok()) {
      pending->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    pending->reply("application/octet-stream", new MessageDevice(std::move(reply).value(), pending));
  });
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (job->requestUrl().host() != QLatin1String(kAppHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestUrl().path() == QLatin1String(kStreamFramePath)) {
    serveStream(job);
    return;
  }
  const QString path = resourcePathFor(job->requestUrl().path());
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body = file.readAll();
  const QByteArray mime = mimeTypeFor(path);
  if (mime == "text/html") body = withContentSecurityPolicy(body);
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  job->reply(mime, buffer);
}

}  // namespace velanto::app
