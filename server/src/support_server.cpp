/*
 * Builds the server from its settings and decides what each plain request and each WebSocket
 * upgrade gets. The constructor opens the state store, then creates the listener, whose hooks lead
 * back into this class, then the relay, which needs that listener. Nothing is bound until start()
 * has set the connection cap and TLS. From then on handleHttp() picks an answer by path and
 * acceptUpgrade() lets a socket through or refuses it, while the listener and the relay work on
 * the same settings_ and load_.
 */
#include "support_server.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <algorithm>
#include <sys/resource.h>

#include "json_log.h"
#include "origin_policy.h"
#include "security.h"

namespace velanto::server {
namespace {

// Used both for the body limit and for routing, so the larger allowance always belongs to the path
// that registers.
const QString kRegisterPath = QStringLiteral("/api/v1/agent/register");
const QString kSignalingPath = QStringLiteral("/ws/signaling");

// no-store keeps caches from holding a reply that describes one new session.
HttpResponse jsonResponse(int status, const QJsonObject &body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  return r;
}

}  // namespace

SupportServer::SupportServer(ServerSettings settings, QObject *parent)
    : QObject(parent),
      settings_(std::move(settings)),
      console_(settings_.consoleDir) {
  // Missing tokens are filled in before settings_ is handed on below; settings() then shows the
  // generated ones. With shared tokens off, both stay as given.
  if (settings_.sharedTokens && settings_.technicianToken.isEmpty()) settings_.technicianToken = randomToken(24);
  if (settings_.sharedTokens && settings_.botToken.isEmpty()) settings_.botToken = randomToken(24);
  // A failure here does not stop construction: state_ stays null and start() reports stateError_.
  state_ = StateStore::open(settings_.stateDir, &stateError_);
  HttpListener::Hooks hooks;
  hooks.bodyLimit = [](const HttpRequest &r) {
    // Registration may send 4096 bytes, any other path 1024.
    return r.path == kRegisterPath ? kMaxRegistrationBody : qint64{1024};
  };
  hooks.handle = [this](const HttpRequest &r) { return handleHttp(r); };
  hooks.upgrade = [this](const HttpRequest &r) { return acceptUpgrade(r); };
  hooks.limitHit = [](const QString &limit, const QString &address) { logLimitHit(limit, address); };
  listener_ = new HttpListener(settings_, load_, std::move(hooks), this);
  relay_ = new SessionRelay(settings_, load_, *listener_, this);
  if (state_) {
    relay_->setStateStore(state_.get());
    // A revocation from the command line reaches open connections at once.
    connect(state_.get(), &StateStore::changed, relay_, &SessionRelay::dropRevokedAccounts);
    // The clock is looked up at each call: settings_.now when one is set, otherwise the system's,
    // in milliseconds since the epoch.
    state_->watch(settings_.auditRetentionMs, [this] {
      return settings_.now ? settings_.now() : QDateTime::currentMSecsSinceEpoch();
    });
  }
}

// Left to QObject's parent cleanup, both would be deleted after the members, when load_ and state_
// are already gone.
SupportServer::~SupportServer() {
  // Sockets account for themselves in load_ as they go, and a WebSocket uses
  // its connection until it is gone: WebSockets first, then connections, then load_.
  delete relay_;
  delete listener_;
}

namespace {
// Raises the soft descriptor limit to the hard one (a service starts with
// 1 024 unless told otherwise) and returns what it now is.
qint64 raiseDescriptorLimit() {
  // When the limit cannot be read, 1024 is assumed.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, `limit` keeps the values read, so the result is still the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY has no useful signed value, so it counts as 1048576.
  return limit.rlim_cur == RLIM_INFINITY ? qint64{1} << 20 : static_cast<qint64>(limit.rlim_cur);
}
}  // namespace

// Returns 0 at the first step that fails. The cap and TLS come before listen(), so no connection
// is taken without them.
quint16 SupportServer::start() {
  if (!state_) {
    startError_ = stateError_;
    return 0;
  }
  // Every connection is a descriptor: the cap stays below the limit with
  // room for the listening socket, the log and the event loop's own, so
  // that accept never fails and a full server refuses at once instead.
  descriptorLimit_ = raiseDescriptorLimit();
  // A sixteenth is kept free, but at least 32: a limit of 1024 leaves 960 for connections, one of
  // 256 leaves 224.
  const qint64 headroom = std::max<qint64>(32, descriptorLimit_ / 16);
  // The inner max keeps the upper bound at 1 or more, as std::clamp needs. A limit of 20 gives
  // -12, which becomes 1.
  listener_->setConnectionCap(static_cast<int>(
      std::clamp<qint64>(descriptorLimit_ - headroom, 1, std::max(1, settings_.maxConnections))));
  // Without a certificate file the port speaks plain HTTP.
  if (!settings_.tlsCertFile.isEmpty() && !listener_->enableTls(settings_.tlsCertFile, settings_.tlsKeyFile, &startError_)) {
    return 0;
  }
  if (!listener_->listen(settings_.listenAddress, settings_.port)) {
    startError_ = listener_->errorString();
    return 0;
  }
  return listener_->serverPort();
}

// ---------------------------------------------------------------- routing

HttpResponse SupportServer::handleHttp(const HttpRequest &request) {
  const QString &path = request.path;
  if (path == kRegisterPath) return handleRegister(request);
  if (path == QLatin1String("/healthz")) {
    if (request.method != "GET" && request.method != "HEAD") {
      HttpResponse r = textResponse(405, {});
      r.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
      return r;
    }
    return jsonResponse(200, {{QStringLiteral("status"), QStringLiteral("ok")}});
  }
  if (path == QLatin1String("/") || path == QLatin1String("/console")) {
    HttpResponse r;
    // The trailing slash matters: relative links in the page then resolve under /console/.
    r.status = 301;
    r.headers = {{"Location", "/console/"}};
    return r;
  }
  // Drops the 9 characters of "/console/", so "/console/app.js" asks for "app.js" and "/console/"
  // for an empty name.
  if (path.startsWith(QLatin1String("/console/"))) return console_.serve(path.mid(9), request);
  return textResponse(404, "No encontrado\n");
}

// An empty result lets the upgrade go ahead; a response refuses it.
std::optional<HttpResponse> SupportServer::acceptUpgrade(const HttpRequest &request) {
  if (request.path != kSignalingPath) return textResponse(404, "No encontrado\n");
  // A real client's key is 16 random bytes in base64; anything else is not one.
  const auto key = QByteArray::fromBase64Encoding(request.header("sec-websocket-key"),
                                                  QByteArray::AbortOnBase64DecodingErrors);
  // Sixteen bytes encode to 22 characters plus "==", hence the 24.
  if (!key || key.decoded.size() != 16 || request.header("sec-websocket-key").size() != 24) {
    return textResponse(400, "Sec-WebSocket-Key inválida\n");
  }
  if (request.header("sec-websocket-version").trimmed() != "13") {
    HttpResponse r = textResponse(400, "Versión de WebSocket no admitida\n");
    r.headers.append(qMakePair(QByteArray("Sec-WebSocket-Version"), QByteArray("13")));
    return r;
  }
  // The header is a list: "keep-alive, Upgrade" must match on its second item, whatever the case.
  const QList<QByteArray> connection = request.header("connection").split(',');
  if (std::none_of(connection.cbegin(), connection.cend(),
                   [](const QByteArray &t) { return t.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0; })) {
    return textResponse(400, "Falta Connection: Upgrade\n");
  }
  // Unlike registration, this accepts the console's origin.
  if (classifyOrigin(request.header("origin"), request.header("host"), settings_.extraOrigins) == OriginKind::Refused) {
    logLimitHit(QStringLiteral("origin"), addressGroup(request.peer));
    return textResponse(403, "Origen no permitido\n");
  }
  return std::nullopt;
}

HttpResponse SupportServer::handleRegister(const HttpRequest &request) {
  const QString address = addressGroup(request.peer);
  const QByteArray origin = request.header("origin");
  const OriginKind kind = classifyOrigin(origin, request.header("host"), settings_.extraOrigins);
  // Registration is anonymous: only the agent's page may call it from a
  // browser, so no web page can spend its visitors' browsers on it.
  if (kind == OriginKind::Refused || kind == OriginKind::Console) {
    logLimitHit(QStringLiteral("origin"), address);
    return jsonResponse(403, {{QStringLiteral("error"), QStringLiteral("origin_not_allowed")}});
  }
  // The caller's origin is echoed, so Vary keeps a cache from giving one origin's reply to
  // another. Requests without an Origin get none of these headers.
  QList<QPair<QByteArray, QByteArray>> cors;
  if (!origin.isEmpty()) {
    cors = {{"Access-Control-Allow-Origin", origin},
            {"Vary", "Origin"},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Access-Control-Max-Age", "600"}};
  }
  auto withCors = [&](HttpResponse r) {
    r.headers.append(cors);
    return r;
  };
  // A preflight is answered before registerAgent(), so it creates no session.
  if (request.method == "OPTIONS") {
    HttpResponse r;
    r.status = 204;
    return withCors(r);
  }
  if (request.method != "POST") {
    HttpResponse r = jsonResponse(405, {});
    r.headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST, OPTIONS")));
    return withCors(r);
  }
  const SessionRelay::Registration registration = relay_->registerAgent(address);
  HttpResponse r = jsonResponse(registration.status, registration.body);
  if (!registration.sessionId.isEmpty()) {
    // If the reply never arrives, nobody knows the session, so it is dropped. The QPointer covers
    // a late call during destruction, when the relay goes before the listener.
    r.undelivered = [relay = QPointer<SessionRelay>(relay_), id = registration.sessionId] {
      if (relay) relay->dropRegistration(id);
    };
  }
  if (registration.status == 429) r.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("60")));
  return withCors(r);
}

}  // namespace velanto::server
