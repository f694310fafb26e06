// The server's side of a WebSocket, on a connection whose upgrade the HTTP
// listener has already read and answered. Frames from the client are read
// strictly: a frame that is not masked, sets a reserved bit, carries an
// unknown opcode, breaks the fragmentation rules, or a text that is not
// UTF-8, ends the connection with the matching close code. The server's own
// frames go out unmasked through the connection's socket, where the
// connection's meter sees them like any other bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <optional>

namespace velanto::server {

namespace ws_close {
constexpr quint16 kNormal = 1000;
constexpr quint16 kGoingAway = 1001;
constexpr quint16 kProtocolError = 1002;
constexpr quint16 kUnsupportedData = 1003;
constexpr quint16 kBadPayload = 1007;  // a text that is not UTF-8
constexpr quint16 kPolicyViolated = 1008;
constexpr quint16 kTooBig = 1009;
}  // namespace ws_close

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short.
bool isValidUtf8(QByteArrayView bytes);

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
QByteArray webSocketAccept(const QByteArray &clientKey);

// Reads client frames one at a time and puts fragmented messages together.
class WebSocketFrameReader {
 public:
  enum class Kind { Text, Binary, Ping, Pong, Close };
  struct Message {
    Kind kind;
    QByteArray payload;  // unmasked; for Close, the status code and reason as sent
  };

  // Reads at most one frame from the start of `data` and returns how many
  // bytes it took: 0 while the frame is not all there yet (or after a
  // fault). A finished message or control frame is put in `out`.
  qsizetype read(QByteArrayView data, std::optional<Message> &out);
  // 0 while the input is sound; otherwise the close code it deserves, and
  // nothing more is read.
  quint16 fault() const { return fault_; }

  // The largest payload one frame, and one whole message, may carry.
  void setMaxFrameBytes(qint64 bytes) { maxFrame_ = bytes; }
  void setMaxMessageBytes(qint64 bytes) { maxMessage_ = bytes; }

 private:
  qsizetype fail(quint16 code) {
    fault_ = code;
    partial_.clear();
    return 0;
  }

  qint64 maxFrame_ = 1 << 20;
  qint64 maxMessage_ = 1 << 20;
  quint16 fault_ = 0;
  bool inMessage_ = false;  // a data message began and awaits its final frame
  Kind partialKind_ = Kind::Text;
  QByteArray partial_;
};

// Writes one unmasked server frame.
QByteArray webSocketFrame(quint8 opcode, QByteArrayView payload);

class WebSocketConnection : public QObject {
  Q_OBJECT

 public:
  enum class State { Open, Closing, Closed };

  // Takes `socket` over from the HTTP side, after the 101 answer was
  // queued; the socket goes when this does. `origin` and `host` are the
  // upgrade request's headers.
  WebSocketConnection(QTcpSocket *socket, QByteArray origin, QByteArray host, QObject *parent = nullptr);
  ~WebSocketConnection() override;

  // Reads what already arrived behind the upgrade request. Called once
  // whoever takes the connection has connected to its signals.
  void start();

  QTcpSocket *socket() const { return socket_; }
  State state() const { return state_; }
  bool isOpen() const { return state_ == State::Open; }
  QHostAddress peerAddress() const { return peerAddress_; }
  quint16 peerPort() const { return peerPort_; }
  const QByteArray &origin() const { return origin_; }
  const QByteArray &host() const { return host_; }

  void setMaxFrameBytes(qint64 bytes) { reader_.setMaxFrameBytes(bytes); }
  void setMaxMessageBytes(qint64 bytes) { reader_.setMaxMessageBytes(bytes); }
  // How much the socket may hold unread: the largest frame must fit.
  void setReadBufferSize(qint64 bytes);

  // `utf8` must be UTF-8 (the caller's JSON always is).
  void sendText(const QByteArray &utf8);
  void ping(const QByteArray &payload = {});
  // Sends a close frame and ends the connection once it is out; the caller
  // bounds how long that may take.
  void close(quint16 code, const QString &reason = {});
  void abort();
  void flush();

 Q_SIGNALS:
  void textMessageReceived(const QString &text);
  void binaryMessageReceived();
  void pong();
  void disconnected();

 private:
  void onReadyRead();
  void onDisconnected();
  void deliver(const WebSocketFrameReader::Message &m);
  void fail(quint16 code);
  void write(quint8 opcode, QByteArrayView payload);

  QPointer<QTcpSocket> socket_;
  QHostAddress peerAddress_;
  quint16 peerPort_ = 0;
  QByteArray origin_;
  QByteArray host_;
  WebSocketFrameReader reader_;
  QByteArray inbox_;
  qint64 inboxCap_ = 64 * 1024;
  State state_ = State::Open;
  bool closeSent_ = false;
  bool reading_ = false;
};

}  // namespace velanto::server
