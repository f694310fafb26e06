// velanto-bot: runs screenshot, click, type and keys requests in a consented session.
#include <QCoreApplication>
#include <cstdio>

#include "bot_client.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("velanto-bot"));
  velanto::bot::BotOptions options;
  QString error;
  if (!velanto::bot::parseBotArguments(app.arguments(), &options, &error)) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    // Qt's help text begins with "Usage", so a request for help exits with 0 and real argument
    // errors with kExitUsage.
    return error.startsWith(QLatin1String("Usage")) ? 0 : velanto::bot::kExitUsage;
  }
  velanto::bot::BotClient client(std::move(options));
  // Queued so that exit runs from the event loop; called before exec starts, it would have no
  // effect.
  QObject::connect(&client, &velanto::bot::BotClient::finished, &app, [&app](int code) { app.exit(code); },
                   Qt::QueuedConnection);
  client.start();
  return app.exec();
}
