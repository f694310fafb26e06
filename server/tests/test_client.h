// Loopback clients for the server tests: a real QWebSocket that records what
// it receives, plain HTTP requests, and a server fixture with a settable clock.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QWebSocket>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "support_server.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace velanto::server::testing {

// Runs the event loop until `done` holds or `limitMs` passes; the limit only
// keeps a broken test from hanging, nothing asserts on the time taken.
bool waitUntil(const std::function<bool()> &done, int limitMs = 5000);

// Waits for the first message of `type` to reach `inbox` and takes it out.
std::optional<QJsonObject> takeFromInbox(QList<QJsonObject> &inbox, const QString &type, int limitMs);

class WsClient {
 public:
  explicit WsClient(quint16 port, const QString &path = QStringLiteral("/ws/signaling"));
  ~WsClient();
  bool isOpen() const;
  bool waitClosed(int limitMs = 5000);
  void send(const QJsonObject &msg);
  void sendRaw(const QString &text);
  // Removes and returns the first received message of that type, waiting for it.
  std::optional<QJsonObject> take(const QString &type, int limitMs = 5000);
  // Every message received so far (taken or not), in order.
  const QList<QJsonObject> &log() const { return log_; }
  bool anyReceived(const QString &type) const;
  void close();

 private:
  std::unique_ptr<QWebSocket> ws_;
  QList<QJsonObject> inbox_;
  QList<QJsonObject> log_;
  bool closed_ = false;
};

struct HttpResult {
  int status = 0;
  QByteArray body;
  std::map<QByteArray, QByteArray> headers;  // lower-case names
  QJsonObject json() const;
};

HttpResult httpRequest(quint16 port, const QByteArray &method, const QString &path,
                       const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = {});

struct Registration {
  QString sessionId, code, secret;
  QJsonObject raw;
};

// A server on an ephemeral loopback port with a clock the test moves (the
// wall clock and the one the idle limit follows).
class ServerHarness {
 public:
  explicit ServerHarness(const std::function<void(ServerSettings &)> &tweak = {});
  quint16 port() const { return port_; }
  SupportServer &server() { return *server_; }
  void advanceClock(qint64 ms) { *clock_ += ms; }
  qint64 clock() const { return *clock_; }

  Registration registerAgent();
  // Opens a signaling socket and authenticates it; the auth answer is taken.
  std::unique_ptr<WsClient> agent(const Registration &reg);
  std::unique_ptr<WsClient> party(const QString &role, const QString &name);
  // Registration, agent, technician/bot joined and accepted: an active session.
  struct Active {
    Registration reg;
    std::unique_ptr<WsClient> agent;
    std::unique_ptr<WsClient> party;
    QJsonObject agentJwk;
  };
  Active activeSession(const QString &role = QStringLiteral("technician"), const QString &name = QStringLiteral("Ana"));

  static constexpr const char *kTechToken = "tech-token-0123456789abcdef";
  static constexpr const char *kBotToken = "bot-token-0123456789abcdef";

 private:
  std::shared_ptr<qint64> clock_;
  std::unique_ptr<SupportServer> server_;
  quint16 port_ = 0;
};

}  // namespace velanto::server::testing
