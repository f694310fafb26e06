// The real server program as a child process, and raw loopback clients that
// can do what a browser or Qt client never would: bind to another 127.x
// source address, send half a frame, never answer a ping.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <memory>
#include <optional>

namespace velanto::server::testing {

class ServerProcess {
 public:
  // Starts velanto-support-server on a free loopback port with fixed tokens;
  // `descriptors` sets its soft and hard descriptor limits (0: inherited).
  explicit ServerProcess(const QStringList &args = {}, int softDescriptors = 0, int hardDescriptors = 0);
  ~ServerProcess();
  quint16 port() const { return port_; }
  bool running() const;
  // Resident memory of the server process, in kilobytes.
  qint64 rssKb() const;
  // Sockets the server process holds open (its listening one included).
  int openSockets() const;
  // The log lines written so far.
  QList<QJsonObject> log();
  // Everything written on standard error so far.
  QByteArray rawLog() {
    drain();
    return stderr_;
  }
  int countLog(const QString &event, const QString &key = {}, const QString &value = {});

  static constexpr const char *kTechToken = "tech-token-0123456789abcdef";
  static constexpr const char *kBotToken = "bot-token-0123456789abcdef";

 private:
  void drain();
  std::unique_ptr<QProcess> process_;
  QByteArray stderr_;
  quint16 port_ = 0;
};

// A loopback TCP connection from a chosen 127.x source address (or an IPv6
// source, to ::1, inside a test's own network namespace).
// `receiveBuffer` (bytes, 0: the system's) keeps what the kernel takes in for
// a client that does not read small, so the server's backlog stays its own.
std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString &source, int receiveBuffer = 0);

// The server shut or reset this connection (seen even when nothing is read).
bool hungUp(const QTcpSocket &socket);

// Moves this test process (and the servers it starts) into a network
// namespace of its own where any 2001:db8::/32 address can be a source.
// False where namespaces are not available.
bool enterIPv6Namespace();

struct RawHttpResult {
  int status = 0;  // 0: the connection closed without an answer
  QByteArray head;
  QByteArray body;
};
// One request over a fresh connection ("Connection: close").
RawHttpResult rawHttp(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                      const QList<QByteArray> &headers = {}, const QString &source = QStringLiteral("127.0.0.1"));

class RawWs {
 public:
  RawWs(quint16 port, const QString &source = QStringLiteral("127.0.0.1"), const QByteArray &origin = {},
        const QByteArray &path = "/ws/signaling", int receiveBuffer = 0);
  // Status of the handshake answer (101 when upgraded, 0 when none came).
  int handshakeStatus() const { return status_; }
  void sendText(const QByteArray &payload);
  void sendJson(const QJsonObject &msg);
  // A text frame header announcing `length` bytes, and its mask; the payload
  // is up to the caller (sendMaskedPayload).
  void sendFrameHeader(quint64 length);
  // Writes `bytes` of payload as far as the server reads; false once it closed.
  bool sendPayloadBytes(qint64 bytes, int limitMs);
  std::optional<QJsonObject> take(const QString &type, int limitMs = 5000);
  bool waitClosed(int limitMs = 5000);
  bool closed() const { return closed_; }
  bool hungUp() const;
  // Pings as fast as the server reads them, never reading an answer, until
  // `bytes` went out or the server cut the connection; false once cut.
  bool floodPings(qint64 bytes, int limitMs);
  // From here on nothing is read: the server's answers pile up on its side.
  void stopReading();
  QTcpSocket &socket() { return *socket_; }
  void setAnswerPings(bool on) { answerPings_ = on; }
  int pingsSeen() const { return pings_; }
  // The status code of the server's close frame; 0 before one came.
  int closeCode() const { return closeCode_; }

 private:
  void onData();
  void writeFrame(quint8 opcode, const QByteArray &payload);
  std::unique_ptr<QTcpSocket> socket_;
  QByteArray buffer_;
  QByteArray message_;
  QList<QJsonObject> inbox_;
  int status_ = 0;
  bool closed_ = false;
  bool answerPings_ = true;
  int pings_ = 0;
  int closeCode_ = 0;
};

// What the agent and a technician or bot do, as raw clients from `source`.
QJsonObject registerFrom(ServerProcess &server, const QString &source, int *status = nullptr);
std::unique_ptr<RawWs> agentFor(ServerProcess &server, const QJsonObject &reg, const QString &source);
std::unique_ptr<RawWs> partyFor(ServerProcess &server, const QString &role, const QString &source);
// Someone else, meanwhile: registers, connects its agent, gets auth_ok.
bool anotherPersonIsServed(ServerProcess &server, const QString &source);
// A whole support session from `source`: registration, agent, technician,
// join, consent, one message each way. Empty when it went through, else
// the step that failed.
QString supportPairFails(ServerProcess &server, const QString &source);

}  // namespace velanto::server::testing
