// velanto-support-server: the reference support server on one port.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "support_server.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("velanto-support-server"));

  QString error;
  auto parsed = velanto::server::parseServerArguments(app.arguments(), &error);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return error.startsWith(QLatin1String("Usage")) ? 0 : 2;
  }
  const bool madeTechToken = parsed->technicianToken.isEmpty();
  const bool madeBotToken = parsed->botToken.isEmpty();

  velanto::server::SupportServer server(std::move(*parsed));
  const quint16 port = server.start();
  if (port == 0) {
    std::fprintf(stderr, "No se pudo escuchar en %s:%u\n", qPrintable(server.settings().listenAddress.toString()),
                 server.settings().port);
    return 1;
  }
  const QHostAddress &addr = server.settings().listenAddress;
  const QString host = addr.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(addr.toString())
                                                                         : addr.toString();
  const QString base = QStringLiteral("http://%1:%2").arg(host).arg(port);

  QTextStream out(stdout);
  out << "Servidor de soporte: " << base << "\n";
  out << "Consola de técnicos: " << base << "/console/\n";
  if (server.consoleFileCount() == 0) {
    out << "  (la consola no está compilada: cd ui && npm run build:console)\n";
  }
  // The only place a secret is ever printed: tokens this run made up itself.
  if (madeTechToken) out << "Token de técnico: " << server.settings().technicianToken << "\n";
  if (madeBotToken) out << "Token de bot: " << server.settings().botToken << "\n";
  out.flush();
  return app.exec();
}
