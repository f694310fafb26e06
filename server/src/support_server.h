// The reference support server: agent registration over HTTP(S), the
// signaling relay over a WebSocket on the same port, and the technician
// console's files.
//
// A session goes Registered -> ConsentPending (a technician or bot joined with
// the code) -> Active (the agent allowed) -> Ended. Nothing is relayed between
// the agent and the other party before Active, and only ever between the two
// sockets bound to that one session.
//
// Everything an anonymous client can make the server hold is bounded: per
// connection (size and time of each request and message), per source address
// (connections, bytes in flight, live sessions) and in all; failures only
// slow their author down.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "http_listener.h"
#include "address_limits.h"
#include "settings.h"

namespace velanto::server {

// The agent page's origin: the program serves it under its own scheme.
inline constexpr char kAgentOrigin[] = "app://velanto";

class SupportServer : public QObject {
  Q_OBJECT

 public:
  explicit SupportServer(ServerSettings settings, QObject *parent = nullptr);
  ~SupportServer() override;

  // Binds the listening socket (with TLS when configured); returns the port,
  // or 0 on failure with startError() telling why.
  quint16 start();
  QString startError() const { return startError_; }
  bool tls() const { return listener_->tls(); }

  const ServerSettings &settings() const { return settings_; }
  // The directory the console was loaded from, and how many files it holds.
  QString consoleDirectory() const { return consoleDir_; }
  int consoleFileCount() const { return static_cast<int>(consoleFiles_.size()); }
  int sessionCount() const { return static_cast<int>(sessions_.size()); }

  // Largest message a socket may send before it authenticates.
  static constexpr qint64 kPreAuthMessageBytes = 4 * 1024;
  // Largest registration body (the agent sends "{}").
  static constexpr qint64 kMaxRegistrationBody = 4 * 1024;

 private:
  enum class Role { None, Agent, Technician, Bot };
  enum class State { Registered, ConsentPending, Active, Ended };
  enum class OriginKind { Refused, None, Agent, Console, Extra };

  struct Session;
  struct Peer {
    QWebSocket *ws = nullptr;
    QString address;  // address group: IPv4, or IPv6 /64
    OriginKind origin = OriginKind::None;
    Role role = Role::None;
    QString name;
    Session *session = nullptr;
    int wrongCodes = 0;
    bool spokeBeforeAuth = false;
    bool joinHeld = false;       // a wrong code's answer is being held back
    qint64 reservedBytes = 0;    // counted against the address's bytes in flight
    qint64 lastHeardMs = 0;      // monotonic
  };
  struct Session {
    QString id;
    QString logId;  // names the session in the log without giving its id away
    QString code;
    QByteArray secret;
    QString address;  // group of the registering address
    qint64 createdMs = 0;
    qint64 expiresAtMs = 0;
    qint64 joinedAtMs = 0;
    qint64 activeSinceMs = 0;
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
  qint64 monotonicMs() const { return monotonic_.elapsed(); }
  void loadConsole();

  // HTTP
  HttpResponse handleHttp(const HttpRequest &request);
  std::optional<HttpResponse> acceptUpgrade(const HttpRequest &request);
  HttpResponse serveConsole(const QString &path, const HttpRequest &request);
  HttpResponse handleRegister(const HttpRequest &request);
  OriginKind originKind(const QByteArray &origin, const QByteArray &host) const;

  // Signaling
  void onNewWebSocket();
  void onText(Peer *peer, const QString &text);
  void onDisconnected(Peer *peer);
  void handleAuth(Peer *peer, const QJsonObject &msg);
  void refuseAuth(Peer *peer, const QString &message, qint64 delayMs);
  void handleAgentMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handlePartyMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handleBotRequest(Peer *peer, Session *s, const QJsonObject &msg);
  void handleJoin(Peer *peer, const QJsonObject &msg);
  void activate(Session *s);
  void endSession(Session *s, const QString &endedBy, const QString &reason, bool toAgent, bool toParty);
  void touch(Session *s);
  void sweep();
  void pingAll();
  void closePeer(Peer *peer, QWebSocketProtocol::CloseCode code, const QString &reason);
  // Message caps: what the socket may send next, counted against its address.
  bool setMessageCap(Peer *peer, qint64 bytes);
  void updateAgentCap(Session *s);
  Peer *findPeer(QWebSocket *ws) const;

  void send(Peer *peer, const QJsonObject &msg);
  void limitHit(const QString &limit, const QString &address);
  static QString roleName(Role role);

  ServerSettings settings_;
  QString startError_;
  QString consoleDir_;
  QHash<QString, StaticFile> consoleFiles_;
  AddressLoad load_;
  FailureThrottle addressFailures_;
  FailureThrottle tokenFailures_;
  QWebSocketServer webSockets_;
  HttpListener *listener_;
  std::unordered_map<QWebSocket *, std::unique_ptr<Peer>> peers_;
  QHash<QString, Session *> sessionsById_;
  QHash<QString, Session *> sessionsByCode_;
  std::map<QString, std::unique_ptr<Session>> sessions_;
  QHash<QString, std::deque<qint64>> registrations_;
  QTimer sweepTimer_;
  QTimer pingTimer_;
  QElapsedTimer monotonic_;
};

}  // namespace velanto::server
