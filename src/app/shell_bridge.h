#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

class QWebEnginePage;

namespace velanto::app {

class AgentShell;

// The one object a page sees over the web channel. It answers only while its
// page shows the shell's own origin: a page reached by a link or a redirect
// must not be able to arm the guard or capture the screen.
class ShellBridge final : public QObject {
  Q_OBJECT
 public:
  ShellBridge(AgentShell& shell, QWebEnginePage& page);

  // [true, result as JSON text] or [false, rejection text]. The web channel
  // answers when the future is ready: at once for every command but input,
  // whose answer comes once its strokes were sent, or refused by a cut.
  Q_INVOKABLE QFuture<QVariantList> invoke(const QString& name, const QString& argsJson);
  // Broadcast to every window's page.
  Q_INVOKABLE void emitEvent(const QString& name, const QString& payloadJson);
  Q_INVOKABLE void openUrl(const QString& url);

 signals:
  // Delivered to the page's listeners by the injected script.
  void shellEvent(const QString& name, const QString& payloadJson);

 public:
  // Its page shows the app's own origin.
  bool trusted() const;

 private:

  AgentShell& shell_;
  QPointer<QWebEnginePage> page_;
};

// The script that turns the channel object into the page's global bridge.
QString bridgeBootstrapScript();

}  // namespace velanto::app
