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
  // Starts velanto-support-server on a free loopback port with fixed tokens.
  explicit ServerProcess(const QStringList &args = {});
  ~ServerProcess();
  quint16 port() const { return port_; }
  bool running() const;
  // Resident memory of the server process, in kilobytes.
  qint64 rssKb() const;
  // The log lines written so far.
  QList<QJsonObject> log();
  int countLog(const QString &event, const QString &key = {}, const QString &value = {});

  static constexpr const char *kTechToken = "tech-token-0123456789abcdef";
  static constexpr const char *kBotToken = "bot-token-0123456789abcdef";

 private:
  void drain();
  std::unique_ptr<QProcess> process_;
  QByteArray stderr_;
  quint16 port_ = 0;
};

// A loopback TCP connection from a chosen 127.x source address.
std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString &source);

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
        const QByteArray &path = "/ws/signaling");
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
  void setAnswerPings(bool on) { answerPings_ = on; }
  int pingsSeen() const { return pings_; }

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
};

}  // namespace velanto::server::testing
