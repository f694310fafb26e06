#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace velanto::app {

// The shell's own scheme; the embedded page is served as app://velanto/...
inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppHost[] = "velanto";

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self' http: https: ws: wss:; "
    "img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none';";

// Must run before the application object exists. Secure (a secure context:
// WebCrypto) and CORS-enabled (fetch to any server); deliberately not local,
// which would make every fetch from the page fail.
void registerAppScheme();

QUrl appUrl(const QString& pathAndQuery);

// True for pages the shell itself serves, the only ones the bridge answers.
bool isAppOrigin(const QUrl& url);

// The HTML with the policy as the first element of <head>, so it governs
// every script and style that follows.
QByteArray withContentSecurityPolicy(const QByteArray& html);

// Resource path (under ":/dist") for a request path, or empty when the path
// leaves the page folder.
QString resourcePathFor(const QString& urlPath);

// Serves the page embedded under ":/dist" with the policy added to HTML.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace velanto::app
