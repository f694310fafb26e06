#include "session_relay.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>

#include "json_log.h"
#include "security.h"
#include "turn_credentials.h"

namespace velanto::server {
namespace {

constexpr int kMaxNameLength = 80;

// Texts the console and the bot show as they come.
const QString kTextBadAgentCredentials = QStringLiteral("La sesión no existe o la credencial del agente no es válida.");
const QString kTextSessionGone = QStringLiteral("El código venció o ya fue usado. Genera uno nuevo.");
const QString kTextAgentAlreadyConnected = QStringLiteral("Esta sesión ya tiene un agente conectado.");
const QString kTextBadToken = QStringLiteral("El token no es válido o venció. Pide uno nuevo a tu administrador.");
const QString kTextBadName = QStringLiteral("Indica un nombre de hasta 80 caracteres.");
const QString kTextUnknownRole = QStringLiteral("Rol desconocido.");
const QString kTextRateLimited = QStringLiteral("Demasiadas solicitudes en poco tiempo. Espera unos segundos.");
const QString kTextBusy = QStringLiteral("El servidor está ocupado. Intenta de nuevo en unos minutos.");
const QString kTextWrongOrigin = QStringLiteral("Esta página no puede usar este rol.");
const QString kTextInvalidCode = QStringLiteral("El código debe tener 8 caracteres válidos (sin 0, O, 1, I ni L).");
const QString kTextCodeNotFound = QStringLiteral("No existe una sesión activa para ese código.");
const QString kTextCodeUsed = QStringLiteral("El código venció o ya fue usado. Pide un código nuevo.");
const QString kTextAgentOffline = QStringLiteral("El equipo del cliente no está conectado en este momento.");
const QString kTextAlreadyJoined = QStringLiteral("Ya estás en una sesión.");
const QString kTextNotAuthenticated = QStringLiteral("Primero hay que autenticarse.");
const QString kTextNoSession = QStringLiteral("La sesión no está activa.");
const QString kTextBadKeyCommitment = QStringLiteral("La solicitud trae un compromiso de clave no válido.");

QByteArray compactJson(const QJsonValue &v) {
  // Wrapping keeps scalars (numbers, texts) serialisable through QJsonDocument.
  return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
}

QString isoUtc(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString cleanName(const QString &raw) {
  QString out;
  for (QChar c : raw) {
    if (!c.isPrint() && c != QLatin1Char(' ')) continue;
    out.append(c);
  }
  return out.simplified();
}

QString logIdFor(const QString &sessionId) {
  return QString::fromLatin1(QCryptographicHash::hash(sessionId.toLatin1(), QCryptographicHash::Sha256).toHex().left(12));
}

}  // namespace

SessionRelay::SessionRelay(const ServerSettings &settings, AddressLoad &load, HttpListener &listener,
                           QObject *parent)
    : QObject(parent),
      settings_(settings),
      load_(load),
      listener_(listener),
      addressFailures_(settings_.maxFailuresPerAddress, settings_.failureWindowMs),
      tokenFailures_(settings_.maxFailuresPerToken, settings_.failureWindowMs) {
  monotonic_.start();
  connect(&listener_, &HttpListener::webSocketOpened, this, &SessionRelay::onNewWebSocket);
  // Expiry is checked every second: a code that ran out frees its place at once.
  sweepTimer_.setInterval(1000);
  connect(&sweepTimer_, &QTimer::timeout, this, &SessionRelay::sweep);
  sweepTimer_.start();
  pingTimer_.setInterval(static_cast<int>(std::min<qint64>(settings_.pingIntervalMs, INT_MAX)));
  connect(&pingTimer_, &QTimer::timeout, this, &SessionRelay::pingAll);
  pingTimer_.start();
}

SessionRelay::~SessionRelay() {
  for (auto &[ws, peer] : peers_) {
    ws->disconnect(this);
    ws->abort();
  }
  peers_.clear();
  // A WebSocket takes its connection, which accounts for itself in the
  // address load, with it: the WebSockets go before the listener.
  for (WebSocketConnection *ws : findChildren<WebSocketConnection *>(Qt::FindDirectChildrenOnly)) delete ws;
}

QJsonArray SessionRelay::iceServersFor(const QString &role) const {
  return iceServersWithTurn(settings_.iceServers, settings_.turn, now(), role);
}

qint64 SessionRelay::now() const {
  return settings_.now ? settings_.now() : QDateTime::currentMSecsSinceEpoch();
}

SessionRelay::Registration SessionRelay::registerAgent(const QString &address) {
  const QJsonObject rateLimited{{QStringLiteral("error"), QStringLiteral("rate_limited")},
                                {QStringLiteral("message"), kTextRateLimited}};
  const qint64 t = now();
  if (load_.sessions(address) >= settings_.maxSessionsPerAddress) {
    logLimitHit(QStringLiteral("sessions_per_address"), address);
    return {429, rateLimited, {}};
  }
  if (load_.networkSessions(address) >= settings_.maxSessionsPerNetwork) {
    logLimitHit(QStringLiteral("sessions_per_network"), address);
    return {429, rateLimited, {}};
  }
  if (static_cast<int>(sessions_.size()) >= settings_.maxSessions) {
    logLimitHit(QStringLiteral("sessions"), address);
    return {503, {{QStringLiteral("error"), QStringLiteral("capacity")}}, {}};
  }
  const double perMinute = settings_.maxRegistrationsPerAddress;
  if (!registrationRate_.take(address, t, perMinute, perMinute)) {
    logLimitHit(QStringLiteral("registrations_per_address"), address);
    return {429, rateLimited, {}};
  }

  auto session = std::make_unique<Session>();
  session->id = QString::fromLatin1(randomBytes(16).toHex());
  session->logId = logIdFor(session->id);
  do {
    session->code = generateCode();
  } while (sessionsByCode_.contains(session->code));
  session->secret = randomToken(32).toLatin1();
  session->address = address;
  session->createdMs = t;
  session->expiresAtMs = t + settings_.codeTtlMs;
  const QJsonObject body{
      {QStringLiteral("session_id"), session->id},
      {QStringLiteral("code"), session->code},
      {QStringLiteral("agent_secret"), QString::fromLatin1(session->secret)},
      {QStringLiteral("ice_servers"), iceServersFor(QStringLiteral("agent"))},
      {QStringLiteral("expires_at"), isoUtc(session->expiresAtMs)},
  };
  load_.addSession(address);
  logEvent(QStringLiteral("session_created"),
           {{QStringLiteral("session"), session->logId}, {QStringLiteral("address"), address}});
  sessionsById_.insert(session->id, session.get());
  sessionsByCode_.insert(session->code, session.get());
  const QString id = session->id;
  sessions_.emplace(id, std::move(session));
  return {200, body, id};
}

void SessionRelay::dropRegistration(const QString &sessionId) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session *s = it->second.get();
  if (s->state != State::Registered || s->agent) return;
  logEvent(QStringLiteral("session_ended"), {{QStringLiteral("session"), s->logId},
                                             {QStringLiteral("ended_by"), QStringLiteral("server")},
                                             {QStringLiteral("reason"), QStringLiteral("registration_undelivered")},
                                             {QStringLiteral("consented"), false}});
  load_.removeSession(s->address);
  sessionsById_.remove(s->id);
  sessionsByCode_.remove(s->code);
  sessions_.erase(it);
}

SessionRelay::Peer *SessionRelay::findPeer(WebSocketConnection *ws) const {
  const auto it = peers_.find(ws);
  return it == peers_.end() ? nullptr : it->second.get();
}

void SessionRelay::onNewWebSocket(WebSocketConnection *ws) {
  ws->setParent(this);
  ConnectionTracker *tracker = ConnectionTracker::of(ws->socket());
  if (tracker) {
    // After the WebSocket's own reading: what it queued in answer (pongs
    // to a ping flood) is counted before the next read.
    connect(ws->socket(), &QIODevice::readyRead, tracker, &ConnectionTracker::meter);
    tracker->setCap(kPreAuthQueuedBytes);
  }
  // Until it authenticates, a socket may say one small thing.
  ws->setMaxMessageBytes(kPreAuthMessageBytes);
  ws->setMaxFrameBytes(kPreAuthMessageBytes);
  auto peer = std::make_unique<Peer>();
  peer->ws = ws;
  peer->address = addressGroup(ws->peerAddress());
  peer->origin = classifyOrigin(ws->origin(), ws->host(), settings_.extraOrigins);
  peer->lastHeardMs = heardClockMs();
  peer->tracker = tracker;
  Peer *p = peer.get();
  peers_.emplace(ws, std::move(peer));
  connect(ws, &WebSocketConnection::textMessageReceived, this, [this, p](const QString &text) { onText(p, text); });
  connect(ws, &WebSocketConnection::binaryMessageReceived, this, [this, p] {
    closePeer(p, ws_close::kUnsupportedData, QStringLiteral("binary"));
  });
  connect(ws, &WebSocketConnection::pong, this, [this, p] { p->lastHeardMs = heardClockMs(); });
  connect(ws, &WebSocketConnection::disconnected, this, [this, p] { onDisconnected(p); });
  QTimer::singleShot(static_cast<int>(std::min<qint64>(settings_.authTimeoutMs, INT_MAX)), ws, [this, ws] {
    Peer *peer = findPeer(ws);
    if (peer && peer->role == Role::None && !peer->authWaiting) {
      closePeer(peer, ws_close::kPolicyViolated, {});
    }
  });
  if (!ws->isOpen()) {
    onDisconnected(p);
    return;
  }
  if (!setMessageCap(p, kPreAuthMessageBytes)) {
    logLimitHit(QStringLiteral("bytes_in_flight"), p->address);
    closePeer(p, ws_close::kPolicyViolated, {});
  }
}

bool SessionRelay::setMessageCap(Peer *peer, qint64 bytes) {
  if (bytes > peer->reservedBytes &&
      !load_.reserveBytes(peer->address, bytes - peer->reservedBytes, settings_.maxBytesInFlightPerAddress)) {
    return false;
  }
  if (bytes < peer->reservedBytes) load_.releaseBytes(peer->address, peer->reservedBytes - bytes);
  peer->reservedBytes = bytes;
  peer->ws->setMaxMessageBytes(bytes);
  peer->ws->setMaxFrameBytes(bytes);
  // A frame is read only once all of it is buffered: the buffer must hold
  // the largest allowed frame, and need hold no more.
  peer->ws->setReadBufferSize(bytes + 64 * 1024);
  return true;
}

void SessionRelay::closePeer(Peer *peer, quint16 code, const QString &reason) {
  WebSocketConnection *ws = peer->ws;
  if (ws->isOpen()) {
    ws->close(code, reason);
    // The close frame may sit behind a backlog the other end never reads:
    // a short grace, then the connection is cut.
    QTimer::singleShot(kCloseGraceMs, ws, [ws, tracker = QPointer<ConnectionTracker>(peer->tracker)] {
      if (tracker) {
        tracker->hardClose();
      } else {
        ws->abort();
      }
    });
  } else if (ws->state() == WebSocketConnection::State::Closed) {
    ws->abort();
  }
  // Already closing: the close frame is out and the connection has its deadline.
}

void SessionRelay::setQueueCap(Peer *peer) {
  if (!peer->tracker) return;
  // A bot may have screenshots queued.
  peer->tracker->setCap(settings_.maxQueuedBytesPerConnection +
                        (peer->role == Role::Bot ? 2 * settings_.maxScreenshotBytes : 0));
}

void SessionRelay::send(Peer *peer, const QJsonObject &msg) {
  sendText(peer, QJsonDocument(msg).toJson(QJsonDocument::Compact));
}

void SessionRelay::sendText(Peer *peer, const QByteArray &json) {
  if (!peer || !peer->ws || !peer->ws->isOpen()) return;
  // A reader past its cap is being cut (later, so that no caller finds its
  // peer gone under its feet): nothing more is queued for it.
  if (peer->tracker && peer->tracker->cut()) return;
  peer->ws->sendText(json);
  // Written now rather than on the next turn of the loop, when the socket
  // says it is writable: a relayed message then costs no switching of the
  // socket's write watch on and off, and arrives a turn sooner. Whatever the
  // kernel does not take stays queued (and counted) as before.
  peer->ws->flush();
  if (peer->tracker) peer->tracker->meter();
}

QString SessionRelay::roleName(Role role) {
  switch (role) {
    case Role::Agent: return QStringLiteral("agent");
    case Role::Technician: return QStringLiteral("technician");
    case Role::Bot: return QStringLiteral("bot");
    case Role::None: break;
  }
  return QString();
}

void SessionRelay::onText(Peer *peer, const QString &text) {
  peer->lastHeardMs = heardClockMs();
  if (peer->role == Role::None) {
    // One message before auth, and it must be the auth.
    if (peer->spokeBeforeAuth) {
      closePeer(peer, ws_close::kPolicyViolated, {});
      return;
    }
    peer->spokeBeforeAuth = true;
  }
  // Only a bot's screenshot may exceed the ordinary message size, and only
  // one that answers a pending request is worth parsing.
  if (text.size() > settings_.maxMessageBytes &&
      (peer->role != Role::Agent || !peer->session || !answersPendingBotRequest(peer->session, text))) {
    logLimitHit(QStringLiteral("message_size"), peer->address);
    return;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  const QJsonObject msg = doc.object();
  const QString type = msg.value(QStringLiteral("type")).toString();
  if (peer->role == Role::None) {
    if (type == QLatin1String("auth")) {
      handleAuth(peer, msg);
    } else {
      send(peer, {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), kTextNotAuthenticated}});
      closePeer(peer, ws_close::kPolicyViolated, {});
    }
    return;
  }
  if (err.error != QJsonParseError::NoError || !doc.isObject() || type.isEmpty()) return;
  if (text.size() > settings_.maxMessageBytes && type != QLatin1String("bot_response")) {
    logLimitHit(QStringLiteral("message_size"), peer->address);
    return;
  }
  if (peer->role == Role::Agent) {
    handleAgentMessage(peer, type, msg);
  } else {
    handlePartyMessage(peer, type, msg);
  }
}

void SessionRelay::refuseAuth(Peer *peer, const QString &message) {
  send(peer, {{QStringLiteral("type"), QStringLiteral("auth_error")}, {QStringLiteral("message"), message}});
  closePeer(peer, ws_close::kNormal, {});
}

qint64 SessionRelay::admitGuess(const QString &addressKey, const QString &tokenKey) {
  const qint64 t = now();
  const bool addressHot = addressFailures_.over(addressKey, t);
  // A shared token under attack from everywhere holds back only addresses
  // that have failed themselves: a clean address's holder is never delayed.
  const bool tokenHot = !tokenKey.isEmpty() && addressFailures_.failures(addressKey, t) > 0 &&
                        tokenFailures_.over(tokenKey, t);
  if (!addressHot && !tokenHot) return 0;
  qint64 at = t;
  if (addressHot) at = std::max(at, addressFailures_.nextSlot(addressKey));
  if (tokenHot) at = std::max(at, tokenFailures_.nextSlot(tokenKey));
  if (at - t > GuessGate::kMaxDelayMs) return -1;
  if (addressHot) addressFailures_.takeSlot(addressKey, at, t);
  if (tokenHot) tokenFailures_.takeSlot(tokenKey, at, t);
  return at - t;
}

void SessionRelay::failGuess(const QString &addressKey, const QString &tokenKey) {
  const qint64 t = now();
  addressFailures_.fail(addressKey, t);
  if (!tokenKey.isEmpty()) tokenFailures_.fail(tokenKey, t);
}

void SessionRelay::handleAuth(Peer *peer, const QJsonObject &msg) {
  // Credentials are judged one at a time per address (and per shared token)
  // once the free allowance is spent: a guesser that opens more sockets
  // only waits longer, and learns nothing before its turn.
  const QString role = msg.value(QStringLiteral("role")).toString();
  QString addressKey, tokenKey;
  if (role == QLatin1String("agent")) {
    addressKey = QStringLiteral("agent|") + peer->address;
  } else if (role == QLatin1String("technician") || role == QLatin1String("bot")) {
    addressKey = role + QLatin1Char('|') + peer->address;
    tokenKey = role;
  } else {
    refuseAuth(peer, kTextUnknownRole);
    return;
  }
  const qint64 wait = admitGuess(addressKey, tokenKey);
  if (wait < 0) {
    logNoisyEvent(QStringLiteral("auth_failure"), {{QStringLiteral("role"), role},
                                                   {QStringLiteral("reason"), QStringLiteral("rate_limited")},
                                                   {QStringLiteral("address"), peer->address}});
    refuseAuth(peer, kTextRateLimited);
    return;
  }
  if (wait == 0) {
    judgeAuth(peer, msg);
    return;
  }
  WebSocketConnection *ws = peer->ws;
  peer->authWaiting = true;
  QTimer::singleShot(static_cast<int>(wait), ws, [this, ws, msg] {
    Peer *p = findPeer(ws);
    if (!p || p->role != Role::None) return;
    p->authWaiting = false;
    judgeAuth(p, msg);
  });
}

void SessionRelay::judgeAuth(Peer *peer, const QJsonObject &msg) {
  const QString role = msg.value(QStringLiteral("role")).toString();
  const QByteArray token = msg.value(QStringLiteral("token")).toString().toUtf8();
  auto failure = [&](const QString &kind, const QString &addressKey, const QString &tokenKey, const QString &message) {
    failGuess(addressKey, tokenKey);
    logNoisyEvent(QStringLiteral("auth_failure"), {{QStringLiteral("role"), role},
                                                   {QStringLiteral("reason"), kind},
                                                   {QStringLiteral("address"), peer->address}});
    refuseAuth(peer, message);
  };
  auto refuse = [&](const QString &message) { refuseAuth(peer, message); };
  if (role == QLatin1String("agent")) {
    Session *s = sessionsById_.value(msg.value(QStringLiteral("session_id")).toString(), nullptr);
    static const QByteArray kNoSecret = randomBytes(32);
    const bool match = constantTimeEquals(token, s ? QByteArrayView(s->secret) : QByteArrayView(kNoSecret));
    // A valid 256-bit secret is never slowed down by anyone's failures.
    if (!s || !match) {
      failure(QStringLiteral("agent_secret"), QStringLiteral("agent|") + peer->address, {}, kTextBadAgentCredentials);
      return;
    }
    if (peer->origin != OriginKind::None && peer->origin != OriginKind::Agent && peer->origin != OriginKind::Extra) {
      refuse(kTextWrongOrigin);
      return;
    }
    if (s->state == State::Ended || (s->state == State::Registered && now() >= s->expiresAtMs)) {
      refuse(kTextSessionGone);
      return;
    }
    if (s->agent) {
      refuse(kTextAgentAlreadyConnected);
      return;
    }
    if (!setMessageCap(peer, settings_.maxMessageBytes)) {
      logLimitHit(QStringLiteral("bytes_in_flight"), peer->address);
      refuse(kTextBusy);
      return;
    }
    peer->role = Role::Agent;
    peer->session = s;
    s->agent = peer;
    setQueueCap(peer);
    send(peer, {{QStringLiteral("type"), QStringLiteral("auth_ok")}, {QStringLiteral("ice_servers"), iceServersFor(QStringLiteral("agent"))}});
    return;
  }
  Role wanted = Role::None;
  if (role == QLatin1String("technician")) {
    wanted = Role::Technician;
  } else if (role == QLatin1String("bot")) {
    wanted = Role::Bot;
  } else {
    refuse(kTextUnknownRole);
    return;
  }
  // A personal account's token, or the shared one (session_accounts.cpp).
  const Credential who = credentialFor(wanted, token);
  if (!who.valid) {
    failure(QStringLiteral("token"), role + QLatin1Char('|') + peer->address, role, kTextBadToken);
    return;
  }
  if (peer->origin != OriginKind::None && peer->origin != OriginKind::Console && peer->origin != OriginKind::Extra) {
    refuse(kTextWrongOrigin);
    return;
  }
  // An account's name is the account's; only the shared token's is typed.
  const QString name = who.accountId > 0 ? who.name : cleanName(msg.value(QStringLiteral("name")).toString());
  if (name.isEmpty() || name.size() > kMaxNameLength) {
    refuse(kTextBadName);
    return;
  }
  if (!setMessageCap(peer, settings_.maxMessageBytes)) {
    logLimitHit(QStringLiteral("bytes_in_flight"), peer->address);
    refuse(kTextBusy);
    return;
  }
  peer->role = wanted;
  peer->name = name;
  setQueueCap(peer);
  adopt(peer, who);
  QJsonObject ok{{QStringLiteral("type"), QStringLiteral("auth_ok")},
                 {QStringLiteral("role"), role},
                 {QStringLiteral("name"), name},
                 {QStringLiteral("verified"), peer->verified},
                 {QStringLiteral("ice_servers"), iceServersFor(role)}};
  if (!peer->team.isEmpty()) ok.insert(QStringLiteral("team"), peer->team);
  if (peer->admin) ok.insert(QStringLiteral("admin"), true);
  send(peer, ok);
}

namespace {
// A technician's key commitment: base64url without padding of a SHA-256
// digest, written canonically. Only this form is passed on to the agent.
bool isKeyCommitment(const QJsonValue &value) {
  if (!value.isString()) return false;
  const QByteArray text = value.toString().toLatin1();
  if (text.size() != 43 || value.toString().size() != 43) return false;
  const auto decoded = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == 32 &&
         decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == text;
}
}  // namespace

void SessionRelay::handleJoin(Peer *peer, const QJsonObject &msg) {
  auto refuse = [&](const QString &reason, const QString &message) {
    send(peer, {{QStringLiteral("type"), QStringLiteral("join_error")},
                {QStringLiteral("reason"), reason},
                {QStringLiteral("message"), message}});
  };
  if (peer->session) {
    refuse(QStringLiteral("already_joined"), kTextAlreadyJoined);
    return;
  }
  if (peer->joinHeld || peer->wrongCodes >= settings_.maxCodeAttemptsPerConnection) {
    refuse(QStringLiteral("rate_limited"), kTextRateLimited);
    return;
  }
  // The technician's commitment to its end-to-end key reaches the agent with
  // the request; a malformed one is refused rather than dropped, so a
  // technician never ends up in a session it believes verifiable and is not.
  const QJsonValue commitment = msg.value(QStringLiteral("key_commitment"));
  const bool withCommitment = peer->role == Role::Technician && !commitment.isUndefined() && !commitment.isNull();
  if (withCommitment && !isKeyCommitment(commitment)) {
    refuse(QStringLiteral("key_commitment_invalid"), kTextBadKeyCommitment);
    return;
  }
  // Codes are guessed like tokens: counted per address and role and per role
  // over all addresses, and past the allowance judged one at a time.
  const QString role = roleName(peer->role);
  const qint64 wait = admitGuess(QStringLiteral("code|%1|%2").arg(role, peer->address), QStringLiteral("code-") + role);
  if (wait < 0) {
    refuse(QStringLiteral("rate_limited"), kTextRateLimited);
    return;
  }
  if (wait == 0) {
    judgeJoin(peer, msg);
    return;
  }
  peer->joinHeld = true;
  WebSocketConnection *ws = peer->ws;
  QTimer::singleShot(static_cast<int>(wait), ws, [this, ws, msg] {
    Peer *p = findPeer(ws);
    if (!p) return;
    p->joinHeld = false;
    if (!p->session) judgeJoin(p, msg);
  });
}

void SessionRelay::judgeJoin(Peer *peer, const QJsonObject &msg) {
  auto refuse = [&](const QString &reason, const QString &message) {
    send(peer, {{QStringLiteral("type"), QStringLiteral("join_error")},
                {QStringLiteral("reason"), reason},
                {QStringLiteral("message"), message}});
  };
  auto fail = [&](const QString &reason, const QString &message) {
    ++peer->wrongCodes;
    const QString role = roleName(peer->role);
    failGuess(QStringLiteral("code|%1|%2").arg(role, peer->address), QStringLiteral("code-") + role);
    logNoisyEvent(QStringLiteral("join_failure"), {{QStringLiteral("role"), role},
                                                   {QStringLiteral("reason"), reason},
                                                   {QStringLiteral("address"), peer->address}});
    refuse(reason, message);
  };
  const QJsonValue commitment = msg.value(QStringLiteral("key_commitment"));
  const bool withCommitment = peer->role == Role::Technician && !commitment.isUndefined() && !commitment.isNull();
  const QString code = normalizeCode(msg.value(QStringLiteral("code")).toString());
  Session *s = code.size() == kCodeLength ? sessionsByCode_.value(code, nullptr) : nullptr;
  if (code.size() != kCodeLength) {
    fail(QStringLiteral("code_invalid"), kTextInvalidCode);
  } else if (!s) {
    fail(QStringLiteral("code_not_found"), kTextCodeNotFound);
  } else if (s->state != State::Registered) {
    fail(QStringLiteral("code_used"), kTextCodeUsed);
  } else if (now() >= s->expiresAtMs) {
    fail(QStringLiteral("code_expired"), kTextCodeUsed);
  } else if (!s->agent) {
    refuse(QStringLiteral("agent_offline"), kTextAgentOffline);
  } else {
    // The code is spent from here on, whatever the person answers.
    s->state = State::ConsentPending;
    s->joinedAtMs = now();
    s->party = peer;
    peer->session = s;
    logEvent(QStringLiteral("session_joined"),
             {{QStringLiteral("session"), s->logId}, {QStringLiteral("actor_type"), roleName(peer->role)}});
    audit(QStringLiteral("join"), s, peer);
    send(peer, {{QStringLiteral("type"), QStringLiteral("join_ok")},
                {QStringLiteral("session_id"), s->id},
                {QStringLiteral("code"), s->code},
                {QStringLiteral("audit_session"), s->logId}});
    QJsonObject ask{{QStringLiteral("type"), QStringLiteral("consent_request")},
                    {QStringLiteral("session_id"), s->id},
                    {QStringLiteral("actor_type"), roleName(peer->role)},
                    {QStringLiteral("actor_name"), peer->name}};
    const QJsonObject identity = identityMembers(peer);
    for (auto it = identity.begin(); it != identity.end(); ++it) ask.insert(it.key(), it.value());
    if (withCommitment) ask.insert(QStringLiteral("key_commitment"), commitment);
    send(s->agent, ask);
  }
}

void SessionRelay::handleAgentMessage(Peer *peer, const QString &type, const QJsonObject &msg) {
  Session *s = peer->session;
  if (!s || s->state == State::Ended) return;
  auto relay = [&](std::initializer_list<const char *> members) {
    QJsonObject out{{QStringLiteral("type"), type}, {QStringLiteral("session_id"), s->id}};
    for (const char *m : members) {
      const QString key = QString::fromLatin1(m);
      if (msg.contains(key)) out.insert(key, msg.value(key));
    }
    send(s->party, out);
  };

  if (type == QLatin1String("end_session")) {
    endSession(s, QStringLiteral("agent"), QStringLiteral("client_cut"), true, true);
    return;
  }
  if (type == QLatin1String("consent_decision")) {
    if (s->state != State::ConsentPending) return;
    if (msg.value(QStringLiteral("accepted")).toBool(false)) {
      activate(s);
      relay({"accepted", "e2ee_public_key_jwk"});
    } else {
      send(s->party, {{QStringLiteral("type"), type}, {QStringLiteral("session_id"), s->id}, {QStringLiteral("accepted"), false}});
      audit(QStringLiteral("consent_refused"), s, s->party);
      endSession(s, QStringLiteral("agent"), QStringLiteral("denied"), false, false);
    }
    return;
  }
  // Everything below is the session's traffic: only after consent.
  if (s->state != State::Active) return;
  touch(s);
  if (type == QLatin1String("webrtc_offer")) {
    relay({"sdp"});
  } else if (type == QLatin1String("webrtc_ice")) {
    relay({"candidate"});
  } else if (type == QLatin1String("agent_status")) {
    relay({"permissions_revoked", "uac_active", "view_only", "local_input", "continue_prompt"});
    // The agent has already torn its side down; only the other party needs telling.
    if (msg.value(QStringLiteral("permissions_revoked")).toBool(false)) {
      endSession(s, QStringLiteral("agent"), QStringLiteral("permissions_revoked"), false, true);
    }
  } else if (type == QLatin1String("bot_response")) {
    const QPointer<WebSocketConnection> requester = s->pendingBotRequests.take(compactJson(msg.value(QStringLiteral("req_id"))));
    updateAgentCap(s);
    if (!requester || !s->party || requester != s->party->ws) return;
    QJsonObject out{{QStringLiteral("type"), type}};
    for (const char *m : {"req_id", "ok", "error", "content_type", "image_base64", "width", "height"}) {
      const QString key = QString::fromLatin1(m);
      if (msg.contains(key)) out.insert(key, msg.value(key));
    }
    send(s->party, out);
  }
}

void SessionRelay::handlePartyMessage(Peer *peer, const QString &type, const QJsonObject &msg) {
  if (type == QLatin1String("join")) {
    handleJoin(peer, msg);
    return;
  }
  if (type == QLatin1String("audit_query")) {
    handleAuditQuery(peer, msg);
    return;
  }
  Session *s = peer->session;
  if (!s) {
    send(peer, {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), kTextNoSession}});
    return;
  }
  if (type == QLatin1String("end_session")) {
    endSession(s, roleName(peer->role),
               peer->role == Role::Bot ? QStringLiteral("bot_end") : QStringLiteral("technician_end"), true, true);
    return;
  }
  if (type == QLatin1String("bot_request")) {
    handleBotRequest(peer, s, msg);
    return;
  }
  if (s->state != State::Active) return;
  touch(s);
  // The busiest path of the server: written out directly (keys in the
  // order QJsonDocument would give them) instead of built as an object first.
  auto relay = [&](const char *member) {
    QByteArray out;
    out.reserve(256);
    out += '{';
    const auto it = msg.constFind(QLatin1String(member));
    if (it != msg.constEnd()) {
      const QByteArray value = compactJson(it.value());
      out += '"';
      out += member;
      out += "\":";
      out += QByteArrayView(value).sliced(1, value.size() - 2);
      out += ',';
    }
    const QByteArray id = compactJson(s->id), kind = compactJson(type);
    out += "\"session_id\":";
    out += QByteArrayView(id).sliced(1, id.size() - 2);
    out += ",\"type\":";
    out += QByteArrayView(kind).sliced(1, kind.size() - 2);
    out += '}';
    sendText(s->agent, out);
  };
  if (type == QLatin1String("webrtc_answer")) {
    relay("sdp");
  } else if (type == QLatin1String("webrtc_ice")) {
    relay("candidate");
  } else if (type == QLatin1String("e2ee_key")) {
    relay("public_key_jwk");
  }
  // "activity" (input on the data channel the server cannot see) only resets the idle limit.
}

void SessionRelay::activate(Session *s) {
  s->state = State::Active;
  s->activeSinceMs = now();
  audit(QStringLiteral("consent_given"), s, s->party);
  logEvent(QStringLiteral("session_consented"),
           {{QStringLiteral("session"), s->logId},
            {QStringLiteral("actor_type"), s->party ? roleName(s->party->role) : QString()}});
  // Restarting a timer for every relayed message costs more than the relay
  // itself: activity is only noted, and the sweep ends a session once the
  // last of it is older than the limit (a second late at most, for limits of
  // minutes).
  s->lastActivityMs = monotonicMs();
  s->maxTimer = std::make_unique<QTimer>();
  s->maxTimer->setSingleShot(true);
  s->maxTimer->setInterval(static_cast<int>(std::min<qint64>(settings_.maxDurationMs, INT_MAX)));
  connect(s->maxTimer.get(), &QTimer::timeout, this,
          [this, s] { endSession(s, QStringLiteral("server"), QStringLiteral("max_duration"), true, true); });
  s->maxTimer->start();
}

void SessionRelay::touch(Session *s) {
  if (s->state == State::Active) s->lastActivityMs = monotonicMs();
}

void SessionRelay::endSession(Session *s, const QString &endedBy, const QString &reason, bool toAgent, bool toParty) {
  if (s->state == State::Ended) return;
  s->state = State::Ended;
  if (s->maxTimer) s->maxTimer->stop();
  s->pendingBotRequests.clear();
  updateAgentCap(s);
  const qint64 t = now();
  logEvent(QStringLiteral("session_ended"),
           {{QStringLiteral("session"), s->logId},
            {QStringLiteral("ended_by"), endedBy},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("consented"), s->activeSinceMs > 0},
            {QStringLiteral("duration_ms"), static_cast<double>(t - s->createdMs)},
            {QStringLiteral("active_ms"), static_cast<double>(s->activeSinceMs > 0 ? t - s->activeSinceMs : 0)}});
  const QJsonObject msg{{QStringLiteral("type"), QStringLiteral("session_ended")},
                        {QStringLiteral("session_id"), s->id},
                        {QStringLiteral("ended_by"), endedBy},
                        {QStringLiteral("reason"), reason}};
  if (toAgent) send(s->agent, msg);
  if (s->party) {
    AuditRecord record;
    record.reason = reason;
    record.durationMs = s->activeSinceMs > 0 ? t - s->activeSinceMs : 0;
    audit(QStringLiteral("session_ended"), s, s->party, record);
    if (toParty) send(s->party, msg);
    // The technician or bot may join another code on the same connection.
    s->party->session = nullptr;
    s->party = nullptr;
  }
}

void SessionRelay::onDisconnected(Peer *peer) {
  auto it = peers_.find(peer->ws);
  if (it == peers_.end()) return;
  if (Session *s = peer->session) {
    if (peer->role == Role::Agent) {
      s->agent = nullptr;
      if (s->state == State::ConsentPending || s->state == State::Active) {
        endSession(s, QStringLiteral("agent"), QStringLiteral("agent_disconnected"), false, true);
      }
    } else if (s->party == peer) {
      endSession(s, roleName(peer->role), QStringLiteral("peer_disconnected"), true, false);
    }
    peer->session = nullptr;
  }
  WebSocketConnection *ws = peer->ws;
  load_.releaseBytes(peer->address, peer->reservedBytes);
  ws->disconnect(this);
  ws->deleteLater();
  peers_.erase(it);
}

void SessionRelay::handleBotRequest(Peer *peer, Session *s, const QJsonObject &msg) {
  const QJsonValue reqId = msg.value(QStringLiteral("req_id"));
  auto refuse = [&](const QString &error) {
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("bot_response")}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    if (!reqId.isUndefined()) out.insert(QStringLiteral("req_id"), reqId);
    send(peer, out);
  };
  // The agent answers a screenshot in the clear over this server: only a bot,
  // which the person was told about, may ask; a technician has its
  // end-to-end encrypted channel.
  if (peer->role != Role::Bot) {
    logLimitHit(QStringLiteral("bot_request_from_technician"), peer->address);
    refuse(QStringLiteral("bot_only"));
    return;
  }
  if (s->state != State::Active) {
    refuse(QStringLiteral("consent_required"));
    return;
  }
  if (reqId.isUndefined() || reqId.isNull()) {
    refuse(QStringLiteral("req_id_required"));
    return;
  }
  const QByteArray key = compactJson(reqId);
  if (s->pendingBotRequests.contains(key)) {
    refuse(QStringLiteral("req_id_in_use"));
    return;
  }
  if (s->pendingBotRequests.size() >= settings_.maxPendingBotRequests) {
    logLimitHit(QStringLiteral("pending_bot_requests"), peer->address);
    refuse(QStringLiteral("too_many_pending"));
    return;
  }
  // The answer may be a screenshot: the agent's socket may take one while a
  // request is open, if its address can afford it.
  if (s->agent && s->agent->reservedBytes < settings_.maxScreenshotBytes &&
      !setMessageCap(s->agent, settings_.maxScreenshotBytes)) {
    logLimitHit(QStringLiteral("bytes_in_flight"), s->agent->address);
    refuse(QStringLiteral("server_busy"));
    return;
  }
  touch(s);
  s->pendingBotRequests.insert(key, peer->ws);
  {
    // The kind of request only, never its payload (typed text, coordinates).
    AuditRecord record;
    const QString op = msg.value(QStringLiteral("op")).toString();
    static const QRegularExpression kOpName(QStringLiteral("^[a-z_]{1,32}$"));
    record.op = kOpName.match(op).hasMatch() ? op : QStringLiteral("other");
    audit(QStringLiteral("bot_request"), s, peer, record);
  }
  QJsonObject out{{QStringLiteral("type"), QStringLiteral("bot_request")}, {QStringLiteral("session_id"), s->id}, {QStringLiteral("req_id"), reqId},
                  {QStringLiteral("op"), msg.value(QStringLiteral("op"))}};
  if (msg.contains(QStringLiteral("payload"))) out.insert(QStringLiteral("payload"), msg.value(QStringLiteral("payload")));
  send(s->agent, out);
}

bool SessionRelay::answersPendingBotRequest(const Session *s, const QString &text) const {
  if (s->pendingBotRequests.isEmpty()) return false;
  // The req_id as written, found without parsing the whole (megabytes of
  // base64 hold no quote): an answer to nothing costs no parse.
  static const QString kKey = QStringLiteral("\"req_id\"");
  const QStringView view(text);
  for (qsizetype at = view.indexOf(kKey); at >= 0; at = view.indexOf(kKey, at + 1)) {
    qsizetype i = at + kKey.size();
    while (i < view.size() && view[i].isSpace()) ++i;
    if (i >= view.size() || view[i] != QLatin1Char(':')) continue;
    ++i;
    while (i < view.size() && view[i].isSpace()) ++i;
    qsizetype end = i;
    if (end < view.size() && view[end] == QLatin1Char('"')) {
      ++end;
      while (end < view.size() && view[end] != QLatin1Char('"')) end += view[end] == QLatin1Char('\\') ? 2 : 1;
      ++end;
    } else {
      while (end < view.size() && view[end] != QLatin1Char(',') && view[end] != QLatin1Char('}') && !view[end].isSpace()) ++end;
    }
    if (end > view.size() || end - i > 256) return false;
    const QByteArray key = '[' + view.mid(i, end - i).toUtf8() + ']';
    return s->pendingBotRequests.contains(key);
  }
  return false;
}

void SessionRelay::updateAgentCap(Session *s) {
  if (!s->agent || !s->pendingBotRequests.isEmpty()) return;
  if (s->agent->reservedBytes > settings_.maxMessageBytes) setMessageCap(s->agent, settings_.maxMessageBytes);
}

void SessionRelay::sweep() {
  const qint64 t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session *s = it->second.get();
    if (s->state == State::Registered && t >= s->expiresAtMs) {
      endSession(s, QStringLiteral("server"), QStringLiteral("code_expired"), false, false);
    } else if (s->state == State::ConsentPending && t >= std::max(s->expiresAtMs, s->joinedAtMs + settings_.consentTimeoutMs)) {
      endSession(s, QStringLiteral("server"), QStringLiteral("consent_timeout"), true, true);
    } else if (s->state == State::Active && monotonicMs() - s->lastActivityMs >= settings_.idleTimeoutMs) {
      endSession(s, QStringLiteral("server"), QStringLiteral("idle_timeout"), true, true);
    }
    // An ended record only keeps its code answering "used" until the code
    // would have run out; then its place, and its agent's socket, are freed.
    if (s->state == State::Ended && t >= s->expiresAtMs) {
      if (Peer *agent = s->agent) {
        agent->session = nullptr;
        s->agent = nullptr;
        closePeer(agent, ws_close::kNormal, QStringLiteral("session_over"));
      }
      load_.removeSession(s->address);
      sessionsById_.remove(s->id);
      sessionsByCode_.remove(s->code);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  const double perMinute = settings_.maxRegistrationsPerAddress;
  registrationRate_.prune(t, perMinute, perMinute);
  addressFailures_.prune(t);
  tokenFailures_.prune(t);
  // What a socket queued is counted as it is written and as it drains; this
  // catches anything queued in between (the WebSocket's own control frames).
  for (auto &[ws, peer] : peers_) {
    if (peer->tracker) peer->tracker->meter();
  }
}

void SessionRelay::pingAll() {
  // Three intervals without a word or a pong: the other end is gone.
  const qint64 t = heardClockMs();
  const qint64 silentLimit = 3 * settings_.pingIntervalMs;
  std::vector<Peer *> silent;
  for (auto &[ws, peer] : peers_) {
    if (peer->role == Role::None) continue;  // the auth deadline takes care of these
    if (t - peer->lastHeardMs > silentLimit) {
      silent.push_back(peer.get());
    } else {
      ws->ping();
    }
  }
  for (Peer *peer : silent) {
    logLimitHit(QStringLiteral("silent_socket"), peer->address);
    peer->ws->abort();
  }
}

}  // namespace velanto::server
