/*
 * Runs the server binary as a child process and talks to it over raw loopback sockets, so tests
 * can drive limits and half-finished exchanges end to end. ServerProcess learns the port from the
 * JSON log on standard error, and that port is what the client helpers connect to. connectFrom
 * opens the TCP connection beneath both rawHttp and RawWs, which speaks WebSocket framing by hand.
 * Incoming bytes pass through RawWs::onData into an inbox of JSON messages that take reads from,
 * while waitUntil supplies the waiting. The helpers at the end chain these into registration,
 * authentication and a whole support session.
 */
#include "process_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <unistd.h>
#include <QJsonDocument>
#include <QtEndian>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>
#include <algorithm>
#include <cstdlib>

#include "test_client.h"

#ifndef VELANTO_SERVER_BINARY
#define VELANTO_SERVER_BINARY ""
#endif

namespace velanto::server::testing {

ServerProcess::ServerProcess(const QStringList &args, int softDescriptors, int hardDescriptors)
    : process_(std::make_unique<QProcess>()) {
  // The modifier runs in the child between fork and exec, so the limit binds the server and leaves
  // the test process alone. The hard limit is raised to at least the soft one, since setrlimit
  // refuses a soft limit above it: soft 64 with hard 0 becomes 64 and 64.
  if (softDescriptors > 0) {
    process_->setChildProcessModifier([softDescriptors, hardDescriptors] {
      const rlimit limit{static_cast<rlim_t>(softDescriptors), static_cast<rlim_t>(std::max(softDescriptors, hardDescriptors))};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
  }
  // Port 0 lets the system pick a free port, so parallel tests don't collide; the number chosen is
  // read back from the log below.
  QStringList all = {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--console-dir"),
                     QStringLiteral("/nonexistent-console-dir")};
  all << args;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VELANTO_TECHNICIAN_TOKEN"), QString::fromLatin1(kTechToken));
  env.insert(QStringLiteral("VELANTO_BOT_TOKEN"), QString::fromLatin1(kBotToken));
  process_->setProcessEnvironment(env);
  process_->setStandardOutputFile(QProcess::nullDevice());
  process_->start(QStringLiteral(VELANTO_SERVER_BINARY), all);
  // The port is known once a "listen" line is logged. A child that exits or fails to start ends
  // the wait early with port_ still 0, and the expectation below then prints what it wrote on
  // standard error.
  waitUntil([this] {
    drain();
    for (const QJsonObject &line : log()) {
      if (line.value(QStringLiteral("event")).toString() == QLatin1String("listen")) {
        port_ = static_cast<quint16>(line.value(QStringLiteral("port")).toInt());
        return true;
      }
    }
    return process_->state() == QProcess::NotRunning;
  });
  EXPECT_NE(port_, 0) << stderr_.toStdString();
}

// The server gets no chance to shut down in order; waiting up to five seconds lets QProcess
// collect the killed child before it is destroyed.
ServerProcess::~ServerProcess() {
  process_->kill();
  process_->waitForFinished(5000);
}

bool ServerProcess::running() const { return process_->state() == QProcess::Running; }

// Takes the number from a line such as "VmRSS:   5120 kB": six characters are cut off, the padding
// trimmed, and the first word gives 5120. It is -1 when the process is gone or the line is absent.
qint64 ServerProcess::rssKb() const {
  QFile f(QStringLiteral("/proc/%1/status").arg(process_->processId()));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}

int ServerProcess::openSockets() const {
  const QString dir = QStringLiteral("/proc/%1/fd/").arg(process_->processId());
  int n = 0;
  // QDir leaves out links to sockets unless system entries are asked for, so the System filter is
  // what makes them show up.
  for (const QString &name : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
    char target[64] = {};
    // readlink writes no terminating zero. The zeroed array and the byte held back keep target a
    // valid string even when a long path is cut short.
    const ssize_t len = ::readlink((dir + name).toLocal8Bit().constData(), target, sizeof target - 1);
    n += len > 0 && std::strncmp(target, "socket:", 7) == 0;
  }
  return n;
}

void ServerProcess::drain() { stderr_ += process_->readAllStandardError(); }

// Parses the whole of standard error again on each call. A last line still half written is not
// valid JSON, so it is skipped now and appears in a later call once the rest has arrived; plain
// text lines are skipped too.
QList<QJsonObject> ServerProcess::log() {
  drain();
  QList<QJsonObject> out;
  for (const QByteArray &line : stderr_.split('\n')) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) out << doc.object();
  }
  return out;
}

// With an empty key the event name alone decides. Values are compared as strings, so a numeric or
// missing field reads as empty and does not match a value such as "3".
int ServerProcess::countLog(const QString &event, const QString &key, const QString &value) {
  int n = 0;
  for (const QJsonObject &line : log()) {
    if (line.value(QStringLiteral("event")).toString() != event) continue;
    if (!key.isEmpty() && line.value(key).toString() != value) continue;
    ++n;
  }
  return n;
}

bool enterIPv6Namespace() {
  // Needs the privilege to create a namespace. The new one starts with its loopback interface
  // down, hence the commands that follow; the shell they run in inherits the namespace, as do
  // servers started later.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Any address of the documentation prefix is local here, and may be bound.
  return std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
                     "sysctl -qw net.ipv6.ip_nonlocal_bind=1") == 0;
}

std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString &source, int receiveBuffer) {
  auto socket = std::make_unique<QTcpSocket>();
  const QHostAddress from(source);
  // Binding fixes the source address, with a port of the system's choosing. It also creates the
  // descriptor that setsockopt needs before connecting.
  socket->bind(from);
  if (receiveBuffer > 0) {
    // Before the connection is made, so that the window offered stays small.
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  socket->connectToHost(QHostAddress(from.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("::1")
                                                                                       : QStringLiteral("127.0.0.1")),
                        port);
  // A refused connection ends the wait as well, so the socket returned may be unconnected. RawWs
  // checks for that; rawHttp then ends with status 0.
  waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState || socket->state() == QAbstractSocket::UnconnectedState; });
  return socket;
}

RawHttpResult rawHttp(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body,
                      const QList<QByteArray> &headers, const QString &source) {
  auto socket = connectFrom(port, source);
  QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nConnection: close\r\n";
  for (const QByteArray &h : headers) request += h + "\r\n";
  // An empty body sends no length header at all. The caller's headers go out exactly as given,
  // without checks.
  if (!body.isEmpty()) request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  request += "\r\n" + body;
  socket->write(request);
  QByteArray in;
  // "Connection: close" makes the end of the connection the end of the answer, so no length is
  // parsed. The read after the wait picks up bytes that arrived along with the close.
  waitUntil([&] {
    in += socket->readAll();
    return socket->state() == QAbstractSocket::UnconnectedState;
  });
  in += socket->readAll();
  RawHttpResult r;
  const qsizetype end = in.indexOf("\r\n\r\n");
  if (end < 0) return r;
  r.head = in.left(end);
  r.body = in.mid(end + 4);
  // "HTTP/1.1 200 OK" splits into three words and the second gives 200. A malformed status line
  // leaves 0.
  r.status = r.head.split(' ').value(1).toInt();
  return r;
}

RawWs::RawWs(quint16 port, const QString &source, const QByteArray &origin, const QByteArray &path, int receiveBuffer)
    : socket_(connectFrom(port, source, receiveBuffer)) {
  // Connected before the request is written, so that no part of the answer can arrive unhandled.
  QObject::connect(socket_.get(), &QTcpSocket::readyRead, [this] { onData(); });
  QObject::connect(socket_.get(), &QTcpSocket::disconnected, [this] { closed_ = true; });
  // The connection may have failed before the disconnected handler was attached, so the flag is
  // set by hand; later waits then end at once.
  if (socket_->state() != QAbstractSocket::ConnectedState) {
    closed_ = true;
    return;
  }
  QByteArray hello = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n";
  if (!origin.isEmpty()) hello += "Origin: " + origin + "\r\n";
  socket_->write(hello + "\r\n");
  // Any status ends the wait, a refusal such as 403 included. Callers that need the upgrade must
  // look at handshakeStatus themselves.
  waitUntil([this] { return status_ != 0 || closed_; });
}

// Works on whatever has arrived so far: an incomplete header or frame stays in buffer_ until the
// next call. Bytes that came in the same read as the handshake answer go straight on to the frame
// loop.
void RawWs::onData() {
  buffer_ += socket_->readAll();
  if (status_ == 0) {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) return;
    status_ = buffer_.left(end).split(' ').value(1).toInt();
    buffer_.remove(0, end + 4);
  }
  while (buffer_.size() >= 2) {
    const char frameStart = buffer_[0];
    const quint8 opcode = static_cast<quint8>(frameStart) & 0x0f;
    quint64 length = static_cast<quint8>(buffer_[1]) & 0x7f;
    qsizetype offset = 2;
    // The 7-bit length field holds sizes up to 125; 126 means the next two bytes carry the length,
    // and 127 the next eight. The bytes 81 7E 01 2C announce 300 bytes of text after a 4-byte
    // header, so the frame is complete at 304 bytes.
    if (length == 126) {
      if (buffer_.size() < 4) return;
      length = qFromBigEndian<quint16>(buffer_.constData() + 2);
      offset = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return;
      length = qFromBigEndian<quint64>(buffer_.constData() + 2);
      offset = 10;
    }
    // Nothing has been removed yet, so returning here lets the next call parse the same frame
    // again from its start.
    if (static_cast<quint64>(buffer_.size() - offset) < length) return;
    const QByteArray payload = buffer_.mid(offset, static_cast<qsizetype>(length));
    buffer_.remove(0, offset + static_cast<qsizetype>(length));
    const bool fin = (static_cast<quint8>(frameStart) & 0x80) != 0;
    // Fragments gather in message_ until one carries the final bit. Control frames arriving
    // between them take the other branches and leave message_ untouched.
    if (opcode == 0x1 || opcode == 0x0) {
      // Long messages come in several frames.
      message_ += payload;
      if (fin) {
        // Text that is not a JSON object still enters the inbox, as an empty object.
        inbox_ << QJsonDocument::fromJson(message_).object();
        message_.clear();
      }
    } else if (opcode == 0x8) {
      // 1005 is the standard code for a close frame that carries no status. No close frame is sent
      // back, and closed_ changes only when the TCP connection itself ends.
      closeCode_ = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
    } else if (opcode == 0x9) {
      ++pings_;
      // A pong must repeat the payload of its ping.
      if (answerPings_) writeFrame(0xA, payload);
    }
  }
}

// Sends one final, masked frame with the shortest length form that fits, as the protocol asks of
// clients. A 5-byte text gives 81 85, four mask bytes, then the text; 300 bytes give 81 FE 01 2C
// before the mask.
void RawWs::writeFrame(quint8 opcode, const QByteArray &payload) {
  QByteArray frame;
  frame.append(static_cast<char>(0x80 | opcode));
  const quint64 n = static_cast<quint64>(payload.size());
  if (n < 126) {
    frame.append(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.append(static_cast<char>(0x80 | 126));
    char b[2];
    qToBigEndian<quint16>(static_cast<quint16>(n), b);
    frame.append(b, 2);
  } else {
    frame.append(static_cast<char>(0x80 | 127));
    char b[8];
    qToBigEndian<quint64>(n, b);
    frame.append(b, 8);
  }
  frame.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  frame.append(payload);
  socket_->write(frame);
}

void RawWs::sendText(const QByteArray &payload) { writeFrame(0x1, payload); }

void RawWs::sendJson(const QJsonObject &msg) { sendText(QJsonDocument(msg).toJson(QJsonDocument::Compact)); }

// Uses the 8-byte length form whatever the value. The announced length is independent of what
// follows, so a test can claim a huge message and send little or none of it.
void RawWs::sendFrameHeader(quint64 length) {
  QByteArray frame;
  frame.append(static_cast<char>(0x81));
  frame.append(static_cast<char>(0x80 | 127));
  char b[8];
  qToBigEndian<quint64>(length, b);
  frame.append(b, 8);
  frame.append("\0\0\0\0", 4);
  socket_->write(frame);
}

// The bytes fit the zero mask sent by sendFrameHeader. For 150000 bytes the chunks are 65536,
// 65536 and 18928. True means the connection is still up at the end, which also holds when the
// time limit passed before everything was written.
bool RawWs::sendPayloadBytes(qint64 bytes, int limitMs) {
  const QByteArray chunk(64 * 1024, 'a');
  qint64 sent = 0;
  waitUntil(
      [&] {
        if (closed_ || socket_->state() != QAbstractSocket::ConnectedState) return true;
        // Keep no more than a chunk queued: the kernel pushes back when the server stops reading.
        while (sent < bytes && socket_->bytesToWrite() < chunk.size()) {
          socket_->write(chunk.constData(), std::min<qint64>(chunk.size(), bytes - sent));
          sent += std::min<qint64>(chunk.size(), bytes - sent);
        }
        return sent >= bytes && socket_->bytesToWrite() == 0;
      },
      limitMs);
  return !closed_ && socket_->state() == QAbstractSocket::ConnectedState;
}

std::optional<QJsonObject> RawWs::take(const QString &type, int limitMs) {
  return takeFromInbox(inbox_, type, limitMs);
}

// With the handler gone onData no longer runs: pings go unanswered and take sees nothing new. The
// one-byte limit stops Qt from draining the kernel's buffer, so that fills and the server can no
// longer write.
void RawWs::stopReading() {
  QObject::disconnect(socket_.get(), &QTcpSocket::readyRead, nullptr, nullptr);
  socket_->setReadBufferSize(1);
}

bool RawWs::floodPings(qint64 bytes, int limitMs) {
  // Many pings of 125 bytes each, written only as fast as the server takes them.
  QByteArray batch;
  const QByteArray payload(125, 'p');
  QByteArray frame;
  frame.append(static_cast<char>(0x89));
  frame.append(static_cast<char>(0x80 | 125));
  frame.append("\0\0\0\0", 4);
  frame.append(payload);
  while (batch.size() < 64 * 1024) batch.append(frame);
  // A batch holds 501 whole frames of 131 bytes, 65631 in all, and is written uncut so that the
  // stream stays valid. The total may therefore pass the amount asked for: 100000 takes two
  // batches.
  qint64 sent = 0;
  waitUntil(
      [&] {
        if (closed_ || socket_->state() != QAbstractSocket::ConnectedState) return true;
        while (sent < bytes && socket_->bytesToWrite() < batch.size()) {
          socket_->write(batch);
          sent += batch.size();
        }
        return sent >= bytes && socket_->bytesToWrite() == 0;
      },
      limitMs);
  return !closed_ && socket_->state() == QAbstractSocket::ConnectedState;
}

// Asks the kernel without waiting and without consuming data. POLLRDHUP has to be requested, while
// POLLHUP and POLLERR are reported regardless.
bool hungUp(const QTcpSocket &socket) {
  if (socket.socketDescriptor() < 0) return true;
  pollfd p{static_cast<int>(socket.socketDescriptor()), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawWs::hungUp() const { return testing::hungUp(*socket_); }

bool RawWs::waitClosed(int limitMs) {
  // After stopReading, Qt may not notice the end of the connection, so the kernel is polled
  // alongside the flag.
  return waitUntil([this] { return closed_ || socket_->socketDescriptor() < 0 || hungUp(); }, limitMs);
}

QJsonObject registerFrom(ServerProcess &server, const QString &source, int *status) {
  const RawHttpResult r = rawHttp(server.port(), "POST", "/api/v1/agent/register", "{}",
                                  {"Origin: app://velanto", "Content-Type: application/json"}, source);
  if (status) *status = r.status;
  return QJsonDocument::fromJson(r.body).object();
}

// Needs the session_id and agent_secret that registerFrom returned. It sends the credentials
// without waiting, so the caller takes auth_ok or watches for the refusal.
std::unique_ptr<RawWs> agentFor(ServerProcess &server, const QJsonObject &reg, const QString &source) {
  auto ws = std::make_unique<RawWs>(server.port(), source, "app://velanto");
  ws->sendJson({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.value("session_id")}, {"token", reg.value("agent_secret")}});
  return ws;
}

std::unique_ptr<RawWs> partyFor(ServerProcess &server, const QString &role, const QString &source) {
  auto ws = std::make_unique<RawWs>(server.port(), source);
  ws->sendJson({{"type", "auth"},
                {"role", role},
                {"token", QString::fromLatin1(role == QLatin1String("bot") ? ServerProcess::kBotToken : ServerProcess::kTechToken)},
                {"name", "Ana"}});
  return ws;
}

bool anotherPersonIsServed(ServerProcess &server, const QString &source) {
  int status = 0;
  const QJsonObject reg = registerFrom(server, source, &status);
  if (status != 200) return false;
  auto agent = agentFor(server, reg, source);
  return agent->take(QStringLiteral("auth_ok")).has_value();
}

// Each take waits for the server's reaction before the next message goes out, so the name returned
// belongs to the first step that broke. A refused registration includes its status, as in
// "registration 429".
QString supportPairFails(ServerProcess &server, const QString &source) {
  int status = 0;
  const QJsonObject reg = registerFrom(server, source, &status);
  if (status != 200) return QStringLiteral("registration %1").arg(status);
  auto agent = agentFor(server, reg, source);
  if (!agent->take(QStringLiteral("auth_ok"))) return QStringLiteral("agent auth");
  auto tech = partyFor(server, QStringLiteral("technician"), source);
  if (!tech->take(QStringLiteral("auth_ok"))) return QStringLiteral("technician auth");
  tech->sendJson({{"type", "join"}, {"code", reg.value("code")}});
  if (!tech->take(QStringLiteral("join_ok"))) return QStringLiteral("join");
  if (!agent->take(QStringLiteral("consent_request"))) return QStringLiteral("consent request");
  agent->sendJson({{"type", "consent_decision"}, {"session_id", reg.value("session_id")}, {"accepted", true},
                   {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}}}});
  if (!tech->take(QStringLiteral("consent_decision"))) return QStringLiteral("consent");
  agent->sendJson({{"type", "webrtc_offer"}, {"session_id", reg.value("session_id")}, {"sdp", "v=0"}});
  if (!tech->take(QStringLiteral("webrtc_offer"))) return QStringLiteral("offer");
  tech->sendJson({{"type", "webrtc_answer"}, {"session_id", reg.value("session_id")}, {"sdp", "v=0"}});
  if (!agent->take(QStringLiteral("webrtc_answer"))) return QStringLiteral("answer");
  return {};
}

}  // namespace velanto::server::testing
