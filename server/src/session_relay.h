// The sessions and the signaling relay: agents register and hold a code, a
// technician or bot joins with the code, and once the agent allows, messages
// pass between the two sockets bound to that one session and nowhere else.
//
// A session goes Registered -> ConsentPending (a technician or bot joined with
// the code) -> Active (the agent allowed) -> Ended.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>
#include <unordered_map>

#include "address_limits.h"
#include "http_listener.h"
#include "origin_policy.h"
#include "settings.h"
#include "state_store.h"
#include "web_socket_connection.h"

namespace velanto::server {

class SessionRelay : public QObject {
  Q_OBJECT

 public:
  // Takes the WebSockets `listener` opens. `load` counts what each address holds.
  SessionRelay(const ServerSettings &settings, AddressLoad &load, HttpListener &listener, QObject *parent = nullptr);
  ~SessionRelay() override;

  // An agent's registration from `address`: 200 with the new session, 429
  // (too many from that address) or 503 (the server is full), each with its
  // JSON body.
  struct Registration {
    int status = 200;
    QJsonObject body;
    QString sessionId;  // when made
  };
  Registration registerAgent(const QString &address);
  // A registration whose answer never reached its agent holds no place.
  void dropRegistration(const QString &sessionId);

  int sessionCount() const { return static_cast<int>(sessions_.size()); }

  // Personal accounts and the audit log (session_accounts.cpp). Without a
  // store only the shared tokens log in and nothing is kept.
  void setStateStore(StateStore *store) { state_ = store; }
  // Ends the sessions and closes the connections of every account that is
  // no longer in force (revoked from the command line).
  void dropRevokedAccounts();

  // Largest message a socket may send before it authenticates.
  static constexpr qint64 kPreAuthMessageBytes = 4 * 1024;
  // Most a socket may leave unread before it authenticates (pongs, mostly).
  static constexpr qint64 kPreAuthQueuedBytes = 64 * 1024;
  // A socket asked to close politely is cut this long after.
  static constexpr int kCloseGraceMs = 2000;

 private:
  enum class Role { None, Agent, Technician, Bot };
  enum class State { Registered, ConsentPending, Active, Ended };

  struct Session;
  struct Peer {
    WebSocketConnection *ws = nullptr;
    QString address;  // address group: IPv4, or IPv6 /64
    OriginKind origin = OriginKind::None;
    Role role = Role::None;
    QString name;
    // Who logged in: an account (its id, team, and whether it may read every
    // audit entry), or the shared token (id 0, name as typed, unverified).
    qint64 accountId = 0;
    QString team;
    bool verified = false;
    bool admin = false;
    Session *session = nullptr;
    int wrongCodes = 0;
    bool spokeBeforeAuth = false;
    bool authWaiting = false;    // its auth waits for its turn (at most the ceiling)
    bool joinHeld = false;       // a join waits for its turn to be judged
    ConnectionTracker *tracker = nullptr;  // the connection's; lives as long as it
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
    qint64 lastActivityMs = 0;  // monotonic; the sweep judges the idle limit from it
    std::unique_ptr<QTimer> maxTimer;
    QHash<QByteArray, QPointer<WebSocketConnection>> pendingBotRequests;  // compact JSON of req_id -> requester
  };

  qint64 now() const;
  // The configured ICE servers, with fresh TURN credentials labelled by role.
  QJsonArray iceServersFor(const QString &role) const;
  qint64 monotonicMs() const { return settings_.monotonic ? settings_.monotonic() : monotonic_.elapsed(); }
  // Whether a socket still answers is a matter of real time, whatever clock
  // the sessions' limits follow.
  qint64 heardClockMs() const { return monotonic_.elapsed(); }

  void onNewWebSocket(WebSocketConnection *ws);
  void onText(Peer *peer, const QString &text);
  void onDisconnected(Peer *peer);
  void handleAuth(Peer *peer, const QJsonObject &msg);
  void judgeAuth(Peer *peer, const QJsonObject &msg);
  void refuseAuth(Peer *peer, const QString &message);
  // How long a credential attempt waits before it is judged (0: at once), or
  // -1 when its turn would be too far off and it is refused unjudged.
  // `tokenKey` names a credential shared over addresses, or is empty.
  qint64 admitGuess(const QString &addressKey, const QString &tokenKey);
  void failGuess(const QString &addressKey, const QString &tokenKey);
  void handleAgentMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handlePartyMessage(Peer *peer, const QString &type, const QJsonObject &msg);
  void handleBotRequest(Peer *peer, Session *s, const QJsonObject &msg);
  void handleJoin(Peer *peer, const QJsonObject &msg);
  void judgeJoin(Peer *peer, const QJsonObject &msg);
  // An oversized agent message is looked at only if it names a pending bot request.
  bool answersPendingBotRequest(const Session *s, const QString &text) const;
  void setQueueCap(Peer *peer);
  void activate(Session *s);
  void endSession(Session *s, const QString &endedBy, const QString &reason, bool toAgent, bool toParty);
  void touch(Session *s);
  void sweep();
  void pingAll();
  void closePeer(Peer *peer, quint16 code, const QString &reason);
  // Message caps: what the socket may send next, counted against its address.
  bool setMessageCap(Peer *peer, qint64 bytes);
  void updateAgentCap(Session *s);
  Peer *findPeer(WebSocketConnection *ws) const;

  void send(Peer *peer, const QJsonObject &msg);
  // `json`: one compact JSON object, UTF-8.
  void sendText(Peer *peer, const QByteArray &json);
  static QString roleName(Role role);

  // session_accounts.cpp: the seam between authentication and the accounts.
  struct Credential {
    bool valid = false;
    qint64 accountId = 0;
    QString name;
    QString team;
    bool admin = false;
  };
  Credential credentialFor(Role role, const QByteArray &token) const;
  void adopt(Peer *peer, const Credential &who);
  QJsonObject identityMembers(const Peer *peer) const;
  void audit(const QString &event, const Session *s, const Peer *party, AuditRecord record = {});
  void handleAuditQuery(Peer *peer, const QJsonObject &msg);

  const ServerSettings &settings_;
  AddressLoad &load_;
  HttpListener &listener_;
  GuessGate addressFailures_;
  GuessGate tokenFailures_;
  RateLimiter registrationRate_;
  std::unordered_map<WebSocketConnection *, std::unique_ptr<Peer>> peers_;
  QHash<QString, Session *> sessionsById_;
  QHash<QString, Session *> sessionsByCode_;
  std::map<QString, std::unique_ptr<Session>> sessions_;
  QTimer sweepTimer_;
  QTimer pingTimer_;
  QElapsedTimer monotonic_;
  StateStore *state_ = nullptr;
};

}  // namespace velanto::server
