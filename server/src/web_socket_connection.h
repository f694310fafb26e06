// The server's side of a WebSocket, on a connection whose upgrade the HTTP
// listener has already read and answered. A fault in the client's frames
// ends the connection with its close code. The server's own frames go out
// unmasked through the connection's socket, where the connection's meter
// sees them like any other bytes.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include "web_socket_frames.h"

namespace velanto::server {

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
