// velanto-support-server: the reference support server on one port.
#include <QCoreApplication>
#include <QJsonObject>
#include <QTextStream>
#include <csignal>
#include <cstdlib>
#include <cstdio>

#include "account_cli.h"
#include "epoll_dispatcher.h"
#include "json_log.h"
#include "support_server.h"

namespace {
// Qt's own warnings (a WebSocket handshake with bytes after its head, a TLS
// hiccup) are outsiders' doing too: they go through the JSON log and its
// rate limit, never straight to standard error.
void qtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtDebugMsg) return;
  velanto::server::logNoisyEvent(QStringLiteral("qt_message"),
                                 {{QStringLiteral("category"), QString::fromLatin1(context.category ? context.category : "")},
                                  {QStringLiteral("message"), message.left(200)}});
  if (type == QtFatalMsg) std::abort();
}
}  // namespace

int main(int argc, char **argv) {
  qInstallMessageHandler(qtMessage);
  // Every turn of Qt's own loops hands each connection to poll(), a cost that
  // grows with every idle agent held; the epoll dispatcher pays only for the
  // sockets that have something to say. VELANTO_EVENT_DISPATCHER=qt keeps
  // Qt's (for comparing the two), and then the plain one rather than GLib's,
  // which re-registers a socket each time its writing starts or stops.
  if (qgetenv("VELANTO_EVENT_DISPATCHER") == "qt") {
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  } else {
    QCoreApplication::setEventDispatcher(new velanto::server::EpollEventDispatcher);
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("velanto-support-server"));
  // A peer that vanishes mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  {
    // velanto-support-server technician|bot add|list|revoke …
    QTextStream out(stdout), err(stderr);
    if (const auto status = velanto::server::runAccountCommand(app.arguments(), out, err)) return *status;
  }

  QString error;
  auto parsed = velanto::server::parseServerArguments(app.arguments(), &error);
  if (!parsed) {
    const bool help = error.startsWith(QLatin1String("Usage"));
    std::fprintf(help ? stdout : stderr, "%s\n", qPrintable(error));
    return help ? 0 : 2;
  }
  const bool madeTechToken = parsed->sharedTokens && parsed->technicianToken.isEmpty();
  const bool madeBotToken = parsed->sharedTokens && parsed->botToken.isEmpty();

  velanto::server::SupportServer server(std::move(*parsed));
  const auto &s = server.settings();
  velanto::server::logEvent(QStringLiteral("start"),
                            {{QStringLiteral("version"), QStringLiteral(VELANTO_VERSION)},
                             {QStringLiteral("tls"), !s.tlsCertFile.isEmpty()},
                             {QStringLiteral("console_files"), server.consoleFileCount()},
                             {QStringLiteral("max_sessions"), s.maxSessions},
                             {QStringLiteral("max_sessions_per_address"), s.maxSessionsPerAddress},
                             {QStringLiteral("max_sessions_per_network"), s.maxSessionsPerNetwork},
                             {QStringLiteral("max_registrations_per_address"), s.maxRegistrationsPerAddress},
                             {QStringLiteral("max_connections_per_address"), s.maxConnectionsPerAddress},
                             {QStringLiteral("max_connections_per_network"), s.maxConnectionsPerNetwork},
                             {QStringLiteral("ice_servers"), s.iceServers.size()},
                             {QStringLiteral("state"), s.stateDir.isEmpty() ? QStringLiteral("memory") : QStringLiteral("file")},
                             {QStringLiteral("shared_tokens"), s.sharedTokens},
                             {QStringLiteral("extra_origins"), QJsonArray::fromStringList(s.extraOrigins)}});
  const quint16 port = server.start();
  if (port == 0) {
    velanto::server::logEvent(QStringLiteral("listen_failed"),
                              {{QStringLiteral("address"), s.listenAddress.toString()},
                               {QStringLiteral("port"), s.port},
                               {QStringLiteral("error"), server.startError()}},
                              velanto::server::LogLevel::Warning);
    return 1;
  }
  velanto::server::logEvent(QStringLiteral("listen"), {{QStringLiteral("address"), s.listenAddress.toString()},
                                                       {QStringLiteral("port"), port},
                                                       {QStringLiteral("tls"), server.tls()},
                                                       {QStringLiteral("descriptor_limit"), static_cast<double>(server.descriptorLimit())},
                                                       {QStringLiteral("max_connections"), server.connectionCap()}});
  const QHostAddress &addr = s.listenAddress;
  const QString host = addr.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(addr.toString())
                                                                         : addr.toString();
  const QString base = QStringLiteral("%1://%2:%3").arg(server.tls() ? "https" : "http", host).arg(port);

  QTextStream out(stdout);
  out << "Servidor de soporte: " << base << "\n";
  out << "Consola de técnicos: " << base << "/console/\n";
  if (server.consoleFileCount() == 0) {
    out << "  (la consola no está compilada: cd ui && npm run build:console)\n";
  }
  // The only place a secret is ever printed: tokens this run made up itself.
  if (madeTechToken) out << "Token de técnico: " << s.technicianToken << "\n";
  if (madeBotToken) out << "Token de bot: " << s.botToken << "\n";
  out.flush();
  return app.exec();
}
