// The reference support server: agent registration over HTTP, the signaling
// relay over a WebSocket on the same port, and the technician console's files.
//
// A session goes Registered -> ConsentPending (a technician or bot joined with
// the code) -> Active (the agent allowed) -> Ended. Nothing is relayed between
// the agent and the other party before Active, and only ever between the two
// sockets bound to that one session.
#pragma once

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "settings.h"

namespace velanto::server {

class SupportServer : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit SupportServer(ServerSettings settings, QObject *parent = nullptr);
  ~SupportServer() override;

  // Binds the listening socket; returns the port, or 0 on failure.
  quint16 start();

  const ServerSettings &settings() const { return settings_; }
  // The directory the console was loaded from, and how many files it holds.
  QString consoleDirectory() const { return consoleDir_; }
  int consoleFileCount() const { return static_cast<int>(consoleFiles_.size()); }

 protected:
  bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
  void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

 private:
  enum class Role { None, Agent, Technician, Bot };
  enum class State { Registered, ConsentPending, Active, Ended };

  struct Session;
  struct Peer {
    QWebSocket *ws = nullptr;
    QString address;
    Role role = Role::None;
    QString name;
    Session *session = nullptr;
    int wrongCodes = 0;
  };
  struct Session {
    QString id;
    QString code;
    QByteArray secret;
    qint64 expiresAtMs = 0;
    State state = State::Registered;
    Peer *agent = nullptr;
    Peer *party = nullptr;  // the technician or bot that joined with the code
    std::unique_ptr<QTimer> idleTimer;
    std::unique_ptr<QTimer> maxTimer;
    QHash<QByteArray, QPointer<QWebSocket>> pendingBotRequests;  // compact JSON of req_id -> requester
  };
  struct StaticFile {
    QByteArray body;
    QByteArray contentType;
  };

  qint64 now() const;
  // The configured ICE servers, with fresh TURN credentials labelled by role.
  QJsonArray iceServersFor(const QString &role) const;
  void loadConsole();
  void serveConsole(const QString &path, QTcpSocket *socket, const QHttpServerRequest &request);
  void handleRegister(const QHttpServerRequest &request, QTcpSocket *socket);

  void onNewWebSocket();
  void onText(Peer *peer, const QString &text);
  void onDisconnected(Peer *peer);
  void handleAuth(Peer *peer, const QJsonObject &msg);
  void handleAgentMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handlePartyMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handleJoin(Peer *peer, const QJsonObject &msg);
  void activate(Session *s);
  void endSession(Session *s, const QString &endedBy, const QString &reason, bool toAgent, bool toParty);
  void touch(Session *s);
  void sweep();

  // Failure accounting per source address (wrong codes, tokens, secrets).
  bool addressBlocked(const QString &address);
  void recordFailure(const QString &address);

  static void send(Peer *peer, const QJsonObject &msg);
  static QString roleName(Role role);

  ServerSettings settings_;
  QString consoleDir_;
  QHash<QString, StaticFile> consoleFiles_;
  std::unordered_map<QWebSocket *, std::unique_ptr<Peer>> peers_;
  QHash<QString, Session *> sessionsById_;
  QHash<QString, Session *> sessionsByCode_;
  std::map<QString, std::unique_ptr<Session>> sessions_;
  QHash<QString, std::deque<qint64>> failures_;
  QHash<QString, std::deque<qint64>> registrations_;
  QTimer sweepTimer_;
};

// Normalised IP text of a peer, IPv4-mapped IPv6 folded to IPv4.
QString addressKey(const QHostAddress &address);

}  // namespace velanto::server
