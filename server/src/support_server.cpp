#include "support_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

#include "security.h"

#ifndef VELANTO_CONSOLE_DIST_DIR
#define VELANTO_CONSOLE_DIST_DIR ""
#endif

namespace velanto::server {
namespace {

using Status = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;

constexpr qint64 kMaxMessageBytes = 32 * 1024 * 1024;  // a bot screenshot travels in one message
constexpr int kMaxNameLength = 80;

const QString kRegisterPath = QStringLiteral("/api/v1/agent/register");
const QString kSignalingPath = QStringLiteral("/ws/signaling");

// Texts the console and the bot show as they come.
const QString kTextBadAgentCredentials = QStringLiteral("La sesión no existe o la credencial del agente no es válida.");
const QString kTextSessionGone = QStringLiteral("El código venció o ya fue usado. Genera uno nuevo.");
const QString kTextAgentAlreadyConnected = QStringLiteral("Esta sesión ya tiene un agente conectado.");
const QString kTextBadToken = QStringLiteral("El token no es válido o venció. Pide uno nuevo a tu administrador.");
const QString kTextBadName = QStringLiteral("Indica un nombre de hasta 80 caracteres.");
const QString kTextUnknownRole = QStringLiteral("Rol desconocido.");
const QString kTextRateLimited = QStringLiteral("Demasiadas solicitudes en poco tiempo. Espera unos segundos.");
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

QByteArray contentTypeFor(const QString &path) {
  const QString ext = QFileInfo(path).suffix().toLower();
  if (ext == QLatin1String("html")) return "text/html; charset=utf-8";
  if (ext == QLatin1String("js") || ext == QLatin1String("mjs")) return "text/javascript; charset=utf-8";
  if (ext == QLatin1String("css")) return "text/css; charset=utf-8";
  if (ext == QLatin1String("json") || ext == QLatin1String("map")) return "application/json";
  if (ext == QLatin1String("svg")) return "image/svg+xml";
  if (ext == QLatin1String("png")) return "image/png";
  if (ext == QLatin1String("ico")) return "image/x-icon";
  if (ext == QLatin1String("woff2")) return "font/woff2";
  return "application/octet-stream";
}

void writeResponse(QHttpServerResponder &&r, Status status, const QList<QPair<QByteArray, QByteArray>> &headers,
                   const QByteArray &body) {
  r.writeStatusLine(status);
  for (const auto &h : headers) r.writeHeader(h.first, h.second);
  r.writeHeader("Content-Length", QByteArray::number(body.size()));
  r.writeBody(body);
}

const QList<QPair<QByteArray, QByteArray>> kCorsHeaders = {
    // Registration is anonymous and carries no cookie, so any origin (the
    // agent's page runs under app://<host>) may call it.
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Max-Age", "600"},
};

QString cleanName(const QString &raw) {
  QString out;
  for (QChar c : raw) {
    if (!c.isPrint() && c != QLatin1Char(' ')) continue;
    out.append(c);
  }
  return out.simplified();
}

}  // namespace

QString addressKey(const QHostAddress &address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  return isV4 ? QHostAddress(v4).toString() : address.toString();
}

SupportServer::SupportServer(ServerSettings settings, QObject *parent)
    : QAbstractHttpServer(parent), settings_(std::move(settings)) {
  if (settings_.technicianToken.isEmpty()) settings_.technicianToken = randomToken(24);
  if (settings_.botToken.isEmpty()) settings_.botToken = randomToken(24);
  loadConsole();
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &SupportServer::onNewWebSocket);
  sweepTimer_.setInterval(30 * 1000);
  connect(&sweepTimer_, &QTimer::timeout, this, &SupportServer::sweep);
  sweepTimer_.start();
}

SupportServer::~SupportServer() {
  for (auto &[ws, peer] : peers_) {
    ws->disconnect(this);
    ws->abort();
  }
}

quint16 SupportServer::start() { return listen(settings_.listenAddress, settings_.port); }

QJsonArray SupportServer::iceServersFor(const QString &role) const {
  return iceServersWithTurn(settings_.iceServers, settings_.turn, now(), role);
}

qint64 SupportServer::now() const {
  return settings_.now ? settings_.now() : QDateTime::currentMSecsSinceEpoch();
}

// ---------------------------------------------------------------- HTTP

void SupportServer::loadConsole() {
  QStringList candidates;
  if (!settings_.consoleDir.isEmpty()) {
    candidates << settings_.consoleDir;
  } else {
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!appDir.isEmpty()) {
      candidates << appDir + QStringLiteral("/console-dist")
                 << appDir + QStringLiteral("/../share/velanto-support-server/console");
    }
    candidates << QString::fromUtf8(VELANTO_CONSOLE_DIST_DIR);
  }
  for (const QString &dir : candidates) {
    if (dir.isEmpty() || !QFileInfo::exists(dir + QStringLiteral("/console.html"))) continue;
    // Read once into memory: requests are answered from this table only, so
    // no request path ever reaches the file system.
    const QDir root(QFileInfo(dir).absoluteFilePath());
    QDirIterator it(root.absolutePath(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) continue;
      consoleFiles_.insert(root.relativeFilePath(file), StaticFile{f.readAll(), contentTypeFor(file)});
    }
    consoleDir_ = root.absolutePath();
    return;
  }
}

bool SupportServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
  const QString path = request.url().path();
  // Qt upgrades a WebSocket handshake only once the request counts as handled;
  // the socket itself arrives through newWebSocketConnection.
  if (path == kSignalingPath && request.value(QByteArrayLiteral("upgrade")).compare("websocket", Qt::CaseInsensitive) == 0) {
    return true;
  }
  if (path == kRegisterPath) {
    handleRegister(request, socket);
    return true;
  }
  if (path == QLatin1String("/") || path == QLatin1String("/console")) {
    writeResponse(makeResponder(request, socket), Status::MovedPermanently, {{"Location", "/console/"}}, {});
    return true;
  }
  if (path.startsWith(QLatin1String("/console/"))) {
    serveConsole(path.mid(9), socket, request);
    return true;
  }
  return false;
}

void SupportServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
  writeResponse(makeResponder(request, socket), Status::NotFound, {{"Content-Type", "text/plain; charset=utf-8"}},
                "No encontrado\n");
}

void SupportServer::serveConsole(const QString &path, QTcpSocket *socket, const QHttpServerRequest &request) {
  if (request.method() != Method::Get && request.method() != Method::Head) {
    writeResponse(makeResponder(request, socket), Status::MethodNotAllowed, {{"Allow", "GET, HEAD"}}, {});
    return;
  }
  const QString key = path.isEmpty() ? QStringLiteral("console.html") : path;
  const auto it = consoleFiles_.constFind(key);
  if (it == consoleFiles_.cend()) {
    const QByteArray body = consoleFiles_.isEmpty()
                                ? QByteArray("La consola no está compilada (cd ui && npm run build:console).\n")
                                : QByteArray("No encontrado\n");
    writeResponse(makeResponder(request, socket), Status::NotFound, {{"Content-Type", "text/plain; charset=utf-8"}}, body);
    return;
  }
  writeResponse(makeResponder(request, socket), Status::Ok,
                {{"Content-Type", it->contentType},
                 {"Cache-Control", "no-cache"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; connect-src 'self' ws: wss:; "
                  "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"}},
                request.method() == Method::Head ? QByteArray() : it->body);
}

void SupportServer::handleRegister(const QHttpServerRequest &request, QTcpSocket *socket) {
  QList<QPair<QByteArray, QByteArray>> headers = kCorsHeaders;
  if (request.method() == Method::Options) {
    writeResponse(makeResponder(request, socket), Status::NoContent, headers, {});
    return;
  }
  headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
  if (request.method() != Method::Post) {
    headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST, OPTIONS")));
    writeResponse(makeResponder(request, socket), Status::MethodNotAllowed, headers, {});
    return;
  }
  headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  sweep();
  const QString address = addressKey(request.remoteAddress());
  auto &recent = registrations_[address];
  const qint64 t = now();
  while (!recent.empty() && recent.front() <= t - settings_.failureWindowMs) recent.pop_front();
  if (static_cast<int>(recent.size()) >= settings_.maxRegistrationsPerAddress) {
    writeResponse(makeResponder(request, socket), Status::TooManyRequests, headers,
                  QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("rate_limited")},
                                            {QStringLiteral("message"), kTextRateLimited}})
                      .toJson(QJsonDocument::Compact));
    return;
  }
  if (static_cast<int>(sessions_.size()) >= settings_.maxSessions) {
    writeResponse(makeResponder(request, socket), Status::ServiceUnavailable, headers,
                  QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("capacity")}}).toJson(QJsonDocument::Compact));
    return;
  }
  recent.push_back(t);

  auto session = std::make_unique<Session>();
  session->id = QString::fromLatin1(randomBytes(16).toHex());
  do {
    session->code = generateCode();
  } while (sessionsByCode_.contains(session->code));
  session->secret = randomToken(32).toLatin1();
  session->expiresAtMs = t + settings_.codeTtlMs;
  const QJsonObject body{
      {QStringLiteral("session_id"), session->id},
      {QStringLiteral("code"), session->code},
      {QStringLiteral("agent_secret"), QString::fromLatin1(session->secret)},
      {QStringLiteral("ice_servers"), iceServersFor(QStringLiteral("agent"))},
      {QStringLiteral("expires_at"), isoUtc(session->expiresAtMs)},
  };
  sessionsById_.insert(session->id, session.get());
  sessionsByCode_.insert(session->code, session.get());
  sessions_.emplace(session->id, std::move(session));
  writeResponse(makeResponder(request, socket), Status::Ok, headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// ---------------------------------------------------------------- WebSocket

void SupportServer::onNewWebSocket() {
  while (hasPendingWebSocketConnections()) {
    QWebSocket *ws = nextPendingWebSocketConnection().release();
    if (!ws) continue;
    ws->setParent(this);
    if (ws->requestUrl().path() != kSignalingPath) {
      ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
      ws->deleteLater();
      continue;
    }
    ws->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    ws->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    auto peer = std::make_unique<Peer>();
    peer->ws = ws;
    peer->address = addressKey(ws->peerAddress());
    Peer *p = peer.get();
    peers_.emplace(ws, std::move(peer));
    connect(ws, &QWebSocket::textMessageReceived, this, [this, p](const QString &text) { onText(p, text); });
    connect(ws, &QWebSocket::disconnected, this, [this, p] { onDisconnected(p); });
    QTimer::singleShot(static_cast<int>(std::min<qint64>(settings_.authTimeoutMs, INT_MAX)), ws, [ws, p] {
      if (p->role == Role::None) ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
    });
    if (ws->state() != QAbstractSocket::ConnectedState) onDisconnected(p);
  }
}

void SupportServer::send(Peer *peer, const QJsonObject &msg) {
  if (peer && peer->ws && peer->ws->state() == QAbstractSocket::ConnectedState) {
    peer->ws->sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
  }
}

QString SupportServer::roleName(Role role) {
  switch (role) {
    case Role::Agent: return QStringLiteral("agent");
    case Role::Technician: return QStringLiteral("technician");
    case Role::Bot: return QStringLiteral("bot");
    case Role::None: break;
  }
  return QString();
}

void SupportServer::onText(Peer *peer, const QString &text) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject msg = doc.object();
  const QString type = msg.value(QStringLiteral("type")).toString();
  if (type.isEmpty()) return;
  if (peer->role == Role::None) {
    if (type == QLatin1String("auth")) {
      handleAuth(peer, msg);
    } else {
      send(peer, {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), kTextNotAuthenticated}});
    }
    return;
  }
  if (peer->role == Role::Agent) {
    handleAgentMessage(peer, type, msg);
  } else {
    handlePartyMessage(peer, type, msg);
  }
}

void SupportServer::handleAuth(Peer *peer, const QJsonObject &msg) {
  auto refuse = [&](const QString &message) {
    send(peer, {{QStringLiteral("type"), QStringLiteral("auth_error")}, {QStringLiteral("message"), message}});
  };
  if (addressBlocked(peer->address)) {
    refuse(kTextRateLimited);
    return;
  }
  const QString role = msg.value(QStringLiteral("role")).toString();
  const QByteArray token = msg.value(QStringLiteral("token")).toString().toUtf8();
  if (role == QLatin1String("agent")) {
    Session *s = sessionsById_.value(msg.value(QStringLiteral("session_id")).toString(), nullptr);
    static const QByteArray kNoSecret = randomBytes(32);
    const bool match = constantTimeEquals(token, s ? QByteArrayView(s->secret) : QByteArrayView(kNoSecret));
    if (!s || !match) {
      recordFailure(peer->address);
      refuse(kTextBadAgentCredentials);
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
    peer->role = Role::Agent;
    peer->session = s;
    s->agent = peer;
    send(peer, {{QStringLiteral("type"), QStringLiteral("auth_ok")}, {QStringLiteral("ice_servers"), iceServersFor(QStringLiteral("agent"))}});
    return;
  }
  Role wanted = Role::None;
  QByteArray expected;
  if (role == QLatin1String("technician")) {
    wanted = Role::Technician;
    expected = settings_.technicianToken.toUtf8();
  } else if (role == QLatin1String("bot")) {
    wanted = Role::Bot;
    expected = settings_.botToken.toUtf8();
  } else {
    refuse(kTextUnknownRole);
    return;
  }
  if (!constantTimeEquals(token, expected)) {
    recordFailure(peer->address);
    refuse(kTextBadToken);
    return;
  }
  const QString name = cleanName(msg.value(QStringLiteral("name")).toString());
  if (name.isEmpty() || name.size() > kMaxNameLength) {
    refuse(kTextBadName);
    return;
  }
  peer->role = wanted;
  peer->name = name;
  send(peer, {{QStringLiteral("type"), QStringLiteral("auth_ok")},
              {QStringLiteral("role"), role},
              {QStringLiteral("name"), name},
              {QStringLiteral("ice_servers"), iceServersFor(role)}});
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

void SupportServer::handleJoin(Peer *peer, const QJsonObject &msg) {
  auto refuse = [&](const QString &reason, const QString &message) {
    send(peer, {{QStringLiteral("type"), QStringLiteral("join_error")},
                {QStringLiteral("reason"), reason},
                {QStringLiteral("message"), message}});
  };
  auto fail = [&](const QString &reason, const QString &message) {
    ++peer->wrongCodes;
    recordFailure(peer->address);
    refuse(reason, message);
  };
  if (peer->session) {
    refuse(QStringLiteral("already_joined"), kTextAlreadyJoined);
    return;
  }
  if (peer->wrongCodes >= settings_.maxCodeAttemptsPerConnection || addressBlocked(peer->address)) {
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
    s->party = peer;
    peer->session = s;
    send(peer, {{QStringLiteral("type"), QStringLiteral("join_ok")},
                {QStringLiteral("session_id"), s->id},
                {QStringLiteral("code"), s->code}});
    QJsonObject ask{{QStringLiteral("type"), QStringLiteral("consent_request")},
                    {QStringLiteral("session_id"), s->id},
                    {QStringLiteral("actor_type"), roleName(peer->role)},
                    {QStringLiteral("actor_name"), peer->name}};
    if (withCommitment) ask.insert(QStringLiteral("key_commitment"), commitment);
    send(s->agent, ask);
  }
}

void SupportServer::handleAgentMessage(Peer *peer, const QString &type, const QJsonObject &msg) {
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
    relay({"permissions_revoked", "uac_active"});
    // The agent has already torn its side down; only the other party needs telling.
    if (msg.value(QStringLiteral("permissions_revoked")).toBool(false)) {
      endSession(s, QStringLiteral("agent"), QStringLiteral("permissions_revoked"), false, true);
    }
  } else if (type == QLatin1String("bot_response")) {
    const QPointer<QWebSocket> requester = s->pendingBotRequests.take(compactJson(msg.value(QStringLiteral("req_id"))));
    if (!requester || !s->party || requester != s->party->ws) return;
    QJsonObject out{{QStringLiteral("type"), type}};
    for (const char *m : {"req_id", "ok", "error", "content_type", "image_base64", "width", "height"}) {
      const QString key = QString::fromLatin1(m);
      if (msg.contains(key)) out.insert(key, msg.value(key));
    }
    send(s->party, out);
  }
}

void SupportServer::handlePartyMessage(Peer *peer, const QString &type, const QJsonObject &msg) {
  if (type == QLatin1String("join")) {
    handleJoin(peer, msg);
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
    const QJsonValue reqId = msg.value(QStringLiteral("req_id"));
    auto refuse = [&](const QString &error) {
      QJsonObject out{{QStringLiteral("type"), QStringLiteral("bot_response")}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
      if (!reqId.isUndefined()) out.insert(QStringLiteral("req_id"), reqId);
      send(peer, out);
    };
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
    touch(s);
    s->pendingBotRequests.insert(key, peer->ws);
    QJsonObject out{{QStringLiteral("type"), type}, {QStringLiteral("session_id"), s->id}, {QStringLiteral("req_id"), reqId},
                    {QStringLiteral("op"), msg.value(QStringLiteral("op"))}};
    if (msg.contains(QStringLiteral("payload"))) out.insert(QStringLiteral("payload"), msg.value(QStringLiteral("payload")));
    send(s->agent, out);
    return;
  }
  if (s->state != State::Active) return;
  touch(s);
  auto relay = [&](const char *member) {
    QJsonObject out{{QStringLiteral("type"), type}, {QStringLiteral("session_id"), s->id}};
    const QString key = QString::fromLatin1(member);
    if (msg.contains(key)) out.insert(key, msg.value(key));
    send(s->agent, out);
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

void SupportServer::activate(Session *s) {
  s->state = State::Active;
  s->idleTimer = std::make_unique<QTimer>();
  s->idleTimer->setSingleShot(true);
  s->idleTimer->setInterval(static_cast<int>(std::min<qint64>(settings_.idleTimeoutMs, INT_MAX)));
  connect(s->idleTimer.get(), &QTimer::timeout, this,
          [this, s] { endSession(s, QStringLiteral("server"), QStringLiteral("idle_timeout"), true, true); });
  s->idleTimer->start();
  s->maxTimer = std::make_unique<QTimer>();
  s->maxTimer->setSingleShot(true);
  s->maxTimer->setInterval(static_cast<int>(std::min<qint64>(settings_.maxDurationMs, INT_MAX)));
  connect(s->maxTimer.get(), &QTimer::timeout, this,
          [this, s] { endSession(s, QStringLiteral("server"), QStringLiteral("max_duration"), true, true); });
  s->maxTimer->start();
}

void SupportServer::touch(Session *s) {
  if (s->state == State::Active && s->idleTimer) s->idleTimer->start();
}

void SupportServer::endSession(Session *s, const QString &endedBy, const QString &reason, bool toAgent, bool toParty) {
  if (s->state == State::Ended) return;
  s->state = State::Ended;
  if (s->idleTimer) s->idleTimer->stop();
  if (s->maxTimer) s->maxTimer->stop();
  s->pendingBotRequests.clear();
  const QJsonObject msg{{QStringLiteral("type"), QStringLiteral("session_ended")},
                        {QStringLiteral("session_id"), s->id},
                        {QStringLiteral("ended_by"), endedBy},
                        {QStringLiteral("reason"), reason}};
  if (toAgent) send(s->agent, msg);
  if (s->party) {
    if (toParty) send(s->party, msg);
    // The technician or bot may join another code on the same connection.
    s->party->session = nullptr;
    s->party = nullptr;
  }
}

void SupportServer::onDisconnected(Peer *peer) {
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
  QWebSocket *ws = peer->ws;
  ws->disconnect(this);
  ws->deleteLater();
  peers_.erase(it);
}

// ---------------------------------------------------------------- limits

bool SupportServer::addressBlocked(const QString &address) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  const qint64 cutoff = now() - settings_.failureWindowMs;
  while (!it->empty() && it->front() <= cutoff) it->pop_front();
  return static_cast<int>(it->size()) >= settings_.maxFailuresPerAddress;
}

void SupportServer::recordFailure(const QString &address) { failures_[address].push_back(now()); }

void SupportServer::sweep() {
  const qint64 t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session *s = it->second.get();
    const bool idleRecord = !s->agent && !s->party && t >= s->expiresAtMs &&
                            (s->state == State::Ended || s->state == State::Registered);
    if (idleRecord) {
      sessionsById_.remove(s->id);
      sessionsByCode_.remove(s->code);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  const qint64 cutoff = t - settings_.failureWindowMs;
  for (auto *table : {&failures_, &registrations_}) {
    for (auto it = table->begin(); it != table->end();) {
      while (!it->empty() && it->front() <= cutoff) it->pop_front();
      it = it->empty() ? table->erase(it) : std::next(it);
    }
  }
}

}  // namespace velanto::server
