#include "app/shell_bridge.h"

#include <QFile>
#include <QPromise>
#include <QWebEnginePage>

#include <memory>

#include "app/agent_shell.h"
#include "app/app_scheme.h"
#include "commands/guard_commands.h"

namespace velanto::app {

ShellBridge::ShellBridge(AgentShell& shell, QWebEnginePage& page) : QObject(&page), shell_(shell), page_(&page) {}

bool ShellBridge::trusted() const { return page_ && isAppOrigin(page_->url()); }

QFuture<QVariantList> ShellBridge::invoke(const QString& name, const QString& argsJson) {
  if (!trusted()) return QtFuture::makeReadyFuture(QVariantList{false, QStringLiteral("command %1 not found").arg(name)});
  auto promise = std::make_shared<QPromise<QVariantList>>();
  QFuture<QVariantList> answer = promise->future();
  promise->start();
  shell_.dispatchAsync(name.toStdString(), argsJson.toStdString(), [promise](const Result<std::string>& reply) {
    promise->addResult(reply.ok() ? QVariantList{true, QString::fromStdString(reply.value())}
                                  : QVariantList{false, QString::fromStdString(reply.error())});
    promise->finish();
  });
  return answer;
}

void ShellBridge::emitEvent(const QString& name, const QString& payloadJson) {
  if (!trusted()) return;
  // The person's cut from the indicator disarms here, at once: waiting for
  // the main page to hear the event and call end_session_guard would make
  // the cut as slow as that page's renderer, which a peer can keep busy.
  // The page still runs its own end (idempotent here) and tells the server.
  if (name == QLatin1String(commands::kCutSessionEvent.data(), qsizetype(commands::kCutSessionEvent.size())))
    shell_.endSessionNow();
  // «¿Sigues compartiendo?» must be seen: the main window comes to the front,
  // restored if minimised. Nothing else listens to this event.
  if (name == QLatin1String("velanto-main-attention")) {
    shell_.openMain();
    return;
  }
  shell_.broadcast(name, payloadJson);
}

void ShellBridge::openUrl(const QString& url) {
  if (!trusted()) return;
  shell_.openExternally(QUrl(url, QUrl::StrictMode));
}

QString bridgeBootstrapScript() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile bootstrap(QStringLiteral(":/velanto/bridge_bootstrap.js"));
  if (!channel.open(QIODevice::ReadOnly) || !bootstrap.open(QIODevice::ReadOnly)) return {};
  QString script = QString::fromUtf8(bootstrap.readAll());
  script.replace(QStringLiteral("/*QWEBCHANNEL*/"), QString::fromUtf8(channel.readAll()));
#if defined(VELANTO_DEV_SERVER_URL)
  script.replace(QStringLiteral("location.protocol !== 'app:' || location.host !== 'velanto'"),
                 QStringLiteral("location.origin !== '" VELANTO_DEV_SERVER_URL "'"));
#endif
  return script;
}

}  // namespace velanto::app
