/*
 * Accepts TCP connections, turns away those past a rate or count limit, and speaks HTTP/1.x on the
 * rest until they close or become WebSockets. Each admitted socket owns two children: a tracker
 * that keeps the shared per-address load current, and an HTTP state machine that goes from head to
 * body, calls the hooks, answers, then waits for the next head or stops. The tracker has to exist
 * first, because the state machine looks it up on the socket. Deleting the socket deletes both and
 * so returns its counts. An upgrade removes the state machine but leaves the tracker.
 */
#include "http_listener.h"

#include <algorithm>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <sys/socket.h>
#include <unistd.h>

#include "json_log.h"

namespace velanto::server {
namespace {

// Head and a small body fit; the kernel keeps the rest until it is read.
constexpr qint64 kReadBufferBytes = 32 * 1024;
// Accepting pauses this long when the system refuses a new descriptor.
constexpr int kAcceptPauseMs = 100;

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// Allows visible ASCII without the HTTP separators. Both the method and the header names go
// through it, so a space, a control byte or a non-ASCII byte in either refuses the request.
bool isToken(const QByteArray &s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c)) return false;
  }
  return true;
}

}  // namespace

HttpResponse textResponse(int status, const QByteArray &text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = text;
  return r;
}

// Settings and load are kept by reference and must outlive the listener and its sockets, whose
// trackers report to the load even while being destroyed. Except for limitHit, the hooks are
// called without a check, so they must be set.
HttpListener::HttpListener(const ServerSettings &settings, AddressLoad &load, Hooks hooks, QObject *parent)
    : QTcpServer(parent),
      settings_(settings),
      connectionCap_(settings.maxConnections),
      load_(load),
      hooks_(std::move(hooks)) {
  clock_.start();
  connect(this, &QTcpServer::acceptError, this, &HttpListener::onAcceptError);
}

void HttpListener::onAcceptError() {
  // Out of descriptors (the cap below the limit keeps this rare): wait a
  // little instead of spinning on a listening socket that stays readable.
  pauseAccepting();
  // There is no descriptor to close here; -1 leaves only the counting and the log line.
  refuse(-1, QStringLiteral("descriptors"), QString());
  QTimer::singleShot(kAcceptPauseMs, this, [this] { resumeAccepting(); });
}

// The count gathers refusals between two log lines. If one is logged at 5000 ms and 40 more come
// before 6000 ms, the next one at 6100 ms reports 41. The starting lastLogMs lies far enough back
// that the first refusal of a limit is logged at once. The group logged is the latest one's,
// though the count spans all groups.
void HttpListener::refuse(qintptr descriptor, const QString &limit, const QString &group) {
  if (descriptor >= 0) ::close(static_cast<int>(descriptor));
  Refusals &r = refusals_[limit];
  ++r.count;
  const qint64 t = clock_.elapsed();
  if (t - r.lastLogMs < 1000) return;
  logNoisyEvent(QStringLiteral("limit"), {{QStringLiteral("limit"), limit},
                                          {QStringLiteral("address"), group},
                                          {QStringLiteral("refused"), static_cast<double>(r.count)}});
  r.count = 0;
  r.lastLogMs = t;
}

HttpListener::~HttpListener() {
  // Connections still open account for themselves here, while members live.
  for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) delete socket;
}

bool HttpListener::enableTls(const QString &certFile, const QString &keyFile, QString *error) {
  if (!QSslSocket::supportsSsl()) {
    *error = QStringLiteral("Esta compilación de Qt no tiene TLS (falta el motor OpenSSL).");
    return false;
  }
  const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile, QSsl::Pem);
  if (chain.isEmpty()) {
    *error = QStringLiteral("No hay certificados PEM en %1.").arg(certFile);
    return false;
  }
  QFile f(keyFile);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("No se pudo leer la clave %1: %2").arg(keyFile, f.errorString());
    return false;
  }
  const QByteArray pem = f.readAll();
  QSslKey key;
  // QSslKey has to be told the algorithm and yields a null key when it does not match, so each is
  // tried in turn. No passphrase is given, so an encrypted key ends up null as well.
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
    key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) break;
  }
  if (key.isNull()) {
    *error = QStringLiteral("%1 no contiene una clave privada PEM sin contraseña.").arg(keyFile);
    return false;
  }
  sslConfig_ = QSslConfiguration::defaultConfiguration();
  sslConfig_.setLocalCertificateChain(chain);
  sslConfig_.setPrivateKey(key);
  sslConfig_.setPeerVerifyMode(QSslSocket::VerifyNone);
  sslConfig_.setProtocol(QSsl::TlsV1_2OrLater);
  // Set last, so a failed load leaves the listener in the mode it had.
  tls_ = true;
  return true;
}

ConnectionTracker::ConnectionTracker(QTcpSocket *socket, AddressLoad &load, QString group, qint64 addressCap)
    : QObject(socket),
      socket_(socket),
      load_(load),
      group_(std::move(group)),
      addressCap_(addressCap) {
  watch();
}

// Runs from the socket's QObject destructor, when its QTcpSocket part is already gone. It
// therefore takes back the remembered counted_ and must not ask the socket through queued().
ConnectionTracker::~ConnectionTracker() {
  endHandshake();
  load_.addOutput(group_, -counted_);
  load_.closeConnection(group_);
}

ConnectionTracker *ConnectionTracker::of(QTcpSocket *socket) {
  return socket ? socket->findChild<ConnectionTracker *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

qint64 ConnectionTracker::queued() const {
  qint64 n = socket_->bytesToWrite();
  if (auto *ssl = qobject_cast<QSslSocket *>(socket_)) n += ssl->encryptedBytesToWrite();
  return n;
}

// Unique connections make a repeated call harmless: without them each written chunk would be
// metered twice.
void ConnectionTracker::watch() {
  connect(socket_, &QIODevice::bytesWritten, this, &ConnectionTracker::meter, Qt::UniqueConnection);
  if (auto *ssl = qobject_cast<QSslSocket *>(socket_)) {
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, &ConnectionTracker::meter, Qt::UniqueConnection);
    connect(ssl, &QSslSocket::encrypted, this, &ConnectionTracker::endHandshake, Qt::UniqueConnection);
  }
}

// Reports only the change since the last call: with 10000 bytes counted and 4000 still queued, the
// address gets -6000. The count is updated before the cut_ check, so a connection being cut still
// keeps its address's total right.
bool ConnectionTracker::meter() {
  const qint64 q = queued();
  load_.addOutput(group_, q - counted_);
  counted_ = q;
  if (cut_) return false;
  if ((cap_ > 0 && q > cap_) || load_.output(group_) > addressCap_) {
    // A reader that leaves everything unread is cut off, not buffered for:
    // at once, since a polite close would only queue behind the backlog.
    cut_ = true;
    logLimitHit(QStringLiteral("queued_bytes"), group_);
    // Queued, because meter() runs inside the socket's own signals and right after writes; an
    // abort there would tear the connection down under its caller.
    QMetaObject::invokeMethod(this, &ConnectionTracker::hardClose, Qt::QueuedConnection);
    return false;
  }
  return true;
}

void ConnectionTracker::hardClose() {
  const auto fd = socket_->socketDescriptor();
  if (fd >= 0) {
    // Lingering on with zero seconds makes the close discard the kernel's send buffer and send a
    // reset. It has to be set before abort(), which closes the descriptor.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  socket_->abort();
}

// Reached both when encryption is up and from the destructor; the flag makes sure the address gets
// its handshake back once.
void ConnectionTracker::endHandshake() {
  if (!handshaking_) return;
  handshaking_ = false;
  load_.endHandshake(group_);
}

void HttpListener::openWebSocket(QTcpSocket *socket, const HttpRequest &request) {
  auto *ws = new WebSocketConnection(socket, request.header("origin"), request.header("host"), this);
  Q_EMIT webSocketOpened(ws);
  // Started after the signal, so that a directly connected receiver has set itself up first.
  ws->start();
}

void HttpListener::incomingConnection(qintptr descriptor) {
  // Judged from the bare descriptor: a refused connection costs no socket object.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
    ::close(static_cast<int>(descriptor));
    return;
  }
  const QString group = addressGroup(QHostAddress(reinterpret_cast<const sockaddr *>(&peer)));
  const double rate = settings_.connectionRatePerAddress;
  if (!connectionRate_.take(group, clock_.elapsed(), rate * 60, rate * 2)) {
    refuse(descriptor, QStringLiteral("connection_rate"), group);
    return;
  }
  // Once this returns None the connection is counted, and each later way out has to give it back:
  // by hand until the tracker exists, through the tracker's destructor afterwards.
  switch (load_.openConnection(group, settings_.maxConnectionsPerAddress, settings_.maxConnectionsPerNetwork,
                               connectionCap_)) {
    case AddressLoad::Refusal::None: break;
    case AddressLoad::Refusal::Total: refuse(descriptor, QStringLiteral("connections"), group); return;
    case AddressLoad::Refusal::Address: refuse(descriptor, QStringLiteral("connections_per_address"), group); return;
    case AddressLoad::Refusal::Network: refuse(descriptor, QStringLiteral("connections_per_network"), group); return;
  }
  if (tls_ && !load_.beginHandshake(group, settings_.maxTlsHandshakesPerAddress)) {
    load_.closeConnection(group);
    refuse(descriptor, QStringLiteral("tls_handshakes_per_address"), group);
    return;
  }
  QTcpSocket *socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
  auto *tracker = new ConnectionTracker(socket, load_, group, settings_.maxQueuedBytesPerAddress);
  // Marked before the socket takes the descriptor: if that fails, deleting the socket returns the
  // handshake along with the connection.
  if (tls_) tracker->holdHandshake();
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    ::close(static_cast<int>(descriptor));
    return;
  }
  socket->setReadBufferSize(kReadBufferBytes);
  new HttpConnection(socket, this, tls_);
  if (tls_) {
    auto *ssl = static_cast<QSslSocket *>(socket);
    ssl->setSslConfiguration(sslConfig_);
    ssl->startServerEncryption();
  }
}

HttpConnection::HttpConnection(QTcpSocket *socket, HttpListener *listener, bool secure)
    : QObject(socket),
      socket_(socket),
      tracker_(ConnectionTracker::of(socket)),
      listener_(listener),
      secure_(secure),
      timer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &HttpConnection::onTimeout);
  connect(socket_, &QIODevice::readyRead, this, &HttpConnection::onReadyRead);
  connect(socket_, &QIODevice::bytesWritten, this, &HttpConnection::onWritten);
  if (auto *ssl = qobject_cast<QSslSocket *>(socket_)) {
    // Under TLS, bytesWritten can come while encrypted bytes still wait. queued() counts those
    // too, so it may reach zero only on this signal.
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::onWritten);
  }
  connect(socket_, &QAbstractSocket::disconnected, this, [this] { socket_->deleteLater(); });
  if (auto *ssl = qobject_cast<QSslSocket *>(socket_)) {
    // A failed handshake ends the connection; nothing was said yet.
    connect(ssl, &QSslSocket::sslErrors, this, [this] { socket_->abort(); });
    connect(ssl, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (e == QAbstractSocket::SslHandshakeFailedError || e == QAbstractSocket::SslInternalError) {
        socket_->deleteLater();
      }
    });
  }
  // Runs before encryption starts, so a TLS handshake and the first head share one header timeout.
  waitForHead(listener_->settings().headerTimeoutMs);
}

HttpConnection::~HttpConnection() {
  // Gone with part of the last answer still queued: it never arrived.
  if (undelivered_) undelivered_();
}

void HttpConnection::onWritten() {
  if (undelivered_ && tracker_ && tracker_->queued() == 0) undelivered_ = nullptr;
  // A request held back by unsent answers is already in the buffer and may bring no further
  // readyRead, so it is picked up here as the queue drains.
  if (phase_ == Phase::Head && socket_->bytesAvailable() > 0) onReadyRead();
}

void HttpConnection::waitForHead(qint64 timeoutMs) {
  phase_ = Phase::Head;
  request_ = HttpRequest{};
  bodyLength_ = 0;
  timer_->start(static_cast<int>(std::min<qint64>(timeoutMs, INT_MAX)));
}

void HttpConnection::onTimeout() {
  // Logged as a limit are a slow body, a head left half sent, and a new connection that never sent
  // a request. An idle keep-alive connection, or one lingering after its last answer, is dropped
  // silently.
  if (phase_ == Phase::Body || (phase_ == Phase::Head && socket_->bytesAvailable() > 0) ||
      (phase_ == Phase::Head && served_ == 0)) {
    if (listener_->hooks().limitHit) {
      listener_->hooks().limitHit(phase_ == Phase::Body ? QStringLiteral("body_timeout") : QStringLiteral("header_timeout"),
                                  addressGroup(socket_->peerAddress()));
    }
  }
  socket_->abort();
  socket_->deleteLater();
}

void HttpConnection::onReadyRead() {
  if (phase_ == Phase::Done) return;
  if (tracker_ && (tracker_->cut() || tracker_->queued() > kMaxUnsentBytes)) return;  // bytesWritten brings us back
  if (phase_ == Phase::Head) {
    // Peeking keeps an incomplete head in the socket, to be searched again when more arrives. The
    // 4 extra bytes leave room for the blank line after a head of exactly 16384 bytes.
    const QByteArray buf = socket_->peek(kMaxHeadBytes + 4);
    const qsizetype end = buf.indexOf("\r\n\r\n");
    // The deadline is shortened only while more than the header timeout remains. With 60000 ms of
    // keep-alive and 10000 ms for a head, a first byte after 5 seconds cuts the remaining 55000 to
    // 10000; later bytes find less left and cannot extend it.
    if (end < 0) {
      if (buf.size() > kMaxHeadBytes) {
        fail(431, "Cabecera demasiado grande\n", QStringLiteral("header_size"));
      } else if (served_ > 0 && !buf.isEmpty() && timer_->remainingTime() > listener_->settings().headerTimeoutMs) {
        // The next request began: from here it has the head's own deadline.
        timer_->start(static_cast<int>(std::min<qint64>(listener_->settings().headerTimeoutMs, INT_MAX)));
      }
      return;
    }
    if (!parseHead(buf.left(end))) {
      fail(400, "Solicitud mal formada\n");
      return;
    }
    request_.peer = socket_->peerAddress();
    request_.secure = secure_;
    if (request_.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 && request_.method == "GET") {
      std::optional<HttpResponse> refusal = listener_->hooks().upgrade(request_);
      if (refusal) {
        // The refused request's body, if it has one, was never measured, so the bytes after the
        // head could not be told from a next request.
        refusal->closeAfter = true;
        socket_->read(end + 4);
        respond(std::move(*refusal));
      } else {
        upgrade(end + 4);
      }
      return;
    }
    socket_->read(end + 4);
    // There is no decoder for transfer codings here, and without a length the end of the body is
    // unknown.
    if (!request_.header("transfer-encoding").isEmpty()) {
      fail(411, "Se requiere Content-Length\n");
      return;
    }
    // A missing header and a blank one both read as empty; only the missing one means no body, the
    // blank one gets a 400. Eighteen digits stay below the 64-bit maximum, so the conversion
    // cannot overflow.
    const QByteArray lengthText = request_.header("content-length");
    // Digits only: "+2", "-0" or "2\v" would be read one way here and
    // another way by whatever sits in front of this server.
    bool ok = std::all_of(lengthText.cbegin(), lengthText.cend(), [](char c) { return c >= '0' && c <= '9'; }) &&
              lengthText.size() <= 18 && (request_.headers.contains("content-length") ? !lengthText.isEmpty() : true);
    if (ok && !lengthText.isEmpty()) bodyLength_ = lengthText.toLongLong(&ok);
    if (!ok || bodyLength_ < 0) {
      fail(400, "Content-Length inválido\n");
      return;
    }
    const qint64 limit = listener_->hooks().bodyLimit(request_);
    // A limit of -1 counts as 0: a request without a body still passes, one with a single byte
    // gets a 413.
    if (bodyLength_ > std::max<qint64>(limit, 0)) {
      fail(413, "Cuerpo demasiado grande\n", QStringLiteral("body_size"));
      return;
    }
    phase_ = Phase::Body;
    timer_->start(static_cast<int>(std::min<qint64>(listener_->settings().bodyTimeoutMs, INT_MAX)));
  }
  // Not an else: the body may have arrived with the head, or be empty, and then no further
  // readyRead would come for it.
  if (phase_ == Phase::Body) {
    // The whole body waits in the socket before it is read, so what bodyLimit allows has to fit in
    // kReadBufferBytes.
    if (socket_->bytesAvailable() < bodyLength_) return;
    request_.body = socket_->read(bodyLength_);
    ++served_;
    if (served_ >= kMaxRequestsPerConnection) keepAlive_ = false;
    HttpResponse response = listener_->hooks().handle(request_);
    respond(std::move(response));
  }
}

bool HttpConnection::parseHead(const QByteArray &head) {
  // Lines end in CRLF and nothing else: a bare CR or LF, or a NUL, is read
  // differently by different parsers, and a proxy in front may disagree.
  for (char c : head) {
    if (c == '\0') return false;
  }
  const QList<QByteArray> lines = head.split('\n');
  if (lines.isEmpty() || lines.size() > kMaxHeaders + 1) return false;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QByteArray &l = lines[i];
    const bool last = i + 1 == lines.size();  // the head was cut before its final CRLF
    if ((!last && !l.endsWith('\r')) || l.chopped(last ? 0 : 1).contains('\r')) return false;
  }
  auto stripCr = [](const QByteArray &l) { return l.endsWith('\r') ? l.chopped(1) : l; };
  const QList<QByteArray> start = stripCr(lines.first()).split(' ');
  if (start.size() != 3 || !isToken(start[0]) || !start[1].startsWith('/')) return false;
  const QByteArray version = start[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request_.method = start[0];
  request_.target = start[1];
  const QUrl url = QUrl::fromEncoded(start[1], QUrl::StrictMode);
  if (!url.isValid()) return false;
  request_.path = url.path();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = stripCr(lines[i]);
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return false;
    const QByteArray name = line.left(colon).toLower();
    if (!isToken(name)) return false;  // also refuses folded lines and spaces before the colon
    const QByteArray rawValue = line.mid(colon + 1);
    for (char c : rawValue) {
      // Through a signed char, bytes from 128 up would be negative and refused as control
      // characters; unsigned, they pass.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) return false;
    }
    const QByteArray value = rawValue.trimmed();
    auto it = request_.headers.find(name);
    if (it == request_.headers.end()) {
      request_.headers.insert(name, value);
    } else if (name == "content-length" || name == "host") {
      // Other repeated headers are joined, "a" and "b" giving "a, b", but two lengths or hosts
      // would leave open which one counts.
      return false;
    } else {
      it->append(", ").append(value);
    }
  }
  // HTTP/1.1 names the host it asks; a request without it is not one.
  if (version == "HTTP/1.1" && !request_.headers.contains("host")) return false;
  const QByteArray connection = request_.header("connection").toLower();
  keepAlive_ = version == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
  return true;
}

void HttpConnection::fail(int status, const QByteArray &text, const QString &limit) {
  if (!limit.isEmpty() && listener_->hooks().limitHit) {
    listener_->hooks().limitHit(limit, addressGroup(socket_->peerAddress()));
  }
  HttpResponse r = textResponse(status, text);
  r.closeAfter = true;
  respond(std::move(r));
}

void HttpConnection::respond(HttpResponse response) {
  const bool close = response.closeAfter || !keepAlive_;
  QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
  for (const auto &h : response.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (request_.method != "HEAD") out += response.body;
  if (undelivered_ && tracker_ && tracker_->queued() == 0) undelivered_ = nullptr;  // the previous one went out
  // With the connection already gone the callback runs at once. If an earlier answer is still
  // queued, both callbacks are kept, since the queue cannot tell whose bytes are left; they are
  // dropped together when it empties.
  if (response.undelivered) {
    if (socket_->state() != QAbstractSocket::ConnectedState) {
      response.undelivered();
    } else if (undelivered_) {
      undelivered_ = [a = std::move(undelivered_), b = std::move(response.undelivered)] {
        a();
        b();
      };
    } else {
      undelivered_ = std::move(response.undelivered);
    }
  }
  socket_->write(out);
  // The written signals only follow bytes leaving, so growth has to be metered here.
  if (tracker_) tracker_->meter();
  if (close) {
    phase_ = Phase::Done;
    socket_->disconnectFromHost();
    // A client that never reads the answer does not hold the socket either.
    timer_->start(static_cast<int>(std::min<qint64>(listener_->settings().headerTimeoutMs, INT_MAX)));
    return;
  }
  waitForHead(listener_->settings().keepAliveTimeoutMs);
  // A pipelined request is already buffered and may cause no new readyRead. Going through the
  // event loop keeps a run of them from nesting calls.
  if (socket_->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

void HttpConnection::upgrade(qsizetype headBytes) {
  phase_ = Phase::Done;
  undelivered_ = nullptr;  // the connection carries on as a WebSocket
  timer_->stop();
  socket_->read(headBytes);
  // Whatever follows the head already belongs to the WebSocket.
  socket_->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + webSocketAccept(request_.header("sec-websocket-key")) + "\r\n\r\n");
  if (tracker_) tracker_->meter();
  QTcpSocket *socket = socket_;
  // Removes this object's handlers, among them the one that deletes the socket on disconnect,
  // which now belongs to the WebSocket. The tracker's own connections stay.
  socket->disconnect(this);
  listener_->openWebSocket(socket, request_);
  // Deferred, because onReadyRead() of this same object is still on the stack.
  deleteLater();
}

}  // namespace velanto::server
