// The support bot client: joins a session code with the bot token, waits for
// the person's consent, runs its requests one after another over the
// signaling socket and prints every answer.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVector>
#include <QWebSocket>

namespace velanto::bot {

struct BotAction {
  QString op;          // "screenshot", "click", "type", "keys"
  QJsonObject payload;
  QString outputFile;  // screenshot only
};

struct BotOptions {
  QUrl signalingUrl;
  QString token;
  QString name;
  QString code;
  QVector<BotAction> actions;
  int consentTimeoutMs = 5 * 60 * 1000;
  int requestTimeoutMs = 30 * 1000;
};

// Exit statuses.
enum BotExit {
  kExitOk = 0,
  kExitRequestFailed = 1,
  kExitUsage = 2,
  kExitRefused = 3,  // auth or join refused, or consent denied
  kExitEnded = 4,    // the session ended before the requests were done
  kExitConnection = 5,
  kExitTimeout = 6,
};

class BotClient : public QObject {
  Q_OBJECT
 public:
  explicit BotClient(BotOptions options, QObject *parent = nullptr);
  void start();

 signals:
  void finished(int exitCode);

 private:
  void onText(const QString &text);
  void sendJson(const QJsonObject &msg);
  void nextAction();
  void handleResponse(const QJsonObject &msg);
  void finish(int code, const QString &why);

  BotOptions options_;
  QWebSocket ws_;
  QTimer timer_;
  int nextIndex_ = 0;
  int pendingReqId_ = 0;
  bool done_ = false;
  bool active_ = false;
};

// Parses the command line into options; on failure returns false with `error`.
bool parseBotArguments(const QStringList &args, BotOptions *out, QString *error);

}  // namespace velanto::bot
