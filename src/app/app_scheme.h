#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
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

// The path of the stream's binary channel: the capture's answers as bytes,
// which the bridge's JSON could carry only as base64 text.
inline constexpr char kStreamFramePath[] = "/stream/frame";

// The stream call's arguments from the channel's query: `since`, `wait` and
// `maxWidth`, each an unsigned decimal number; none when the query holds
// anything else. Ranges are the dispatcher's to check.
std::optional<nlohmann::json> streamArguments(const QUrlQuery& query);

// Serves the page embedded under ":/dist" with the policy added to HTML, and
// the stream's binary channel to the shell's own pages.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using StreamAnswer = std::function<void(Result<std::string>)>;
  using Stream = std::function<void(const nlohmann::json& args, StreamAnswer answer)>;

  AppSchemeHandler(Stream stream, QObject* parent) : QWebEngineUrlSchemeHandler(parent), stream_(std::move(stream)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void serveStream(QWebEngineUrlRequestJob* job);
  Stream stream_;
};

}  // namespace velanto::app
