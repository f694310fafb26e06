#include "web_socket_connection.h"

#include <QTimer>
#include <QtEndian>
#include <algorithm>

namespace velanto::server {
namespace {

// A connection ending on a fault or on the client's close frame is cut this
// long after, should the client leave the last frames unread.
constexpr int kCloseGraceMs = 2000;

}  // namespace

WebSocketConnection::WebSocketConnection(QTcpSocket *socket, QByteArray origin, QByteArray host, QObject *parent)
    : QObject(parent),
      socket_(socket),
      peerAddress_(socket->peerAddress()),
      peerPort_(socket->peerPort()),
      origin_(std::move(origin)),
      host_(std::move(host)) {
  connect(socket, &QIODevice::readyRead, this, &WebSocketConnection::onReadyRead);
  connect(socket, &QAbstractSocket::disconnected, this, &WebSocketConnection::onDisconnected);
  if (socket->state() != QAbstractSocket::ConnectedState) state_ = State::Closed;
}

WebSocketConnection::~WebSocketConnection() {
  if (socket_) {
    socket_->disconnect(this);
    delete socket_.data();
  }
}

void WebSocketConnection::start() {
  QMetaObject::invokeMethod(this, &WebSocketConnection::onReadyRead, Qt::QueuedConnection);
}

void WebSocketConnection::setReadBufferSize(qint64 bytes) {
  inboxCap_ = bytes;
  // What the socket holds unread, and what is read out of it, together stay within the cap.
  if (socket_) socket_->setReadBufferSize(bytes);
}

void WebSocketConnection::write(quint8 opcode, QByteArrayView payload) {
  if (socket_) socket_->write(webSocketFrame(opcode, payload));
}

void WebSocketConnection::sendText(const QByteArray &utf8) {
  if (state_ == State::Open) write(0x01, utf8);
}

void WebSocketConnection::ping(const QByteArray &payload) {
  if (state_ == State::Open) write(0x09, payload.left(125));
}

void WebSocketConnection::close(quint16 code, const QString &reason) {
  if (state_ != State::Open) return;
  char b[2];
  qToBigEndian<quint16>(code, b);
  QByteArray payload(b, 2);
  // A control frame carries 125 bytes at most; a reason is cut on a character boundary.
  QByteArray text = reason.toUtf8();
  while (text.size() > 123 || !isValidUtf8(text)) text.chop(1);
  payload += text;
  write(0x08, payload);
  closeSent_ = true;
  state_ = State::Closing;
  // The connection ends once the frame is out, without waiting for the
  // client's answer: nothing it says after this is read anyway.
  reading_ = true;
  inbox_.clear();
  if (socket_) socket_->disconnectFromHost();
}

void WebSocketConnection::abort() {
  if (socket_) socket_->abort();
  onDisconnected();
}

void WebSocketConnection::flush() {
  if (socket_) socket_->flush();
}

void WebSocketConnection::onDisconnected() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  Q_EMIT disconnected();
}

void WebSocketConnection::fail(quint16 code) {
  // The client's frames are not read any further; ours end with the close frame.
  if (!closeSent_) {
    char b[2];
    qToBigEndian<quint16>(code, b);
    write(0x08, QByteArrayView(b, 2));
    closeSent_ = true;
  }
  inbox_.clear();
  if (state_ == State::Closed || !socket_) return;
  state_ = State::Closing;
  reading_ = true;  // for good
  socket_->disconnectFromHost();
  QTimer::singleShot(kCloseGraceMs, this, [this] { abort(); });
}

void WebSocketConnection::deliver(const WebSocketFrameReader::Message &m) {
  switch (m.kind) {
    case WebSocketFrameReader::Kind::Text:
      if (state_ == State::Open) Q_EMIT textMessageReceived(QString::fromUtf8(m.payload));
      break;
    case WebSocketFrameReader::Kind::Binary:
      if (state_ == State::Open) Q_EMIT binaryMessageReceived();
      break;
    case WebSocketFrameReader::Kind::Ping:
      if (state_ == State::Open) write(0x0a, m.payload);
      break;
    case WebSocketFrameReader::Kind::Pong:
      Q_EMIT pong();
      break;
    case WebSocketFrameReader::Kind::Close: {
      // The close handshake ends here: answered with the client's own code
      // (unless ours went first), then the server closes the connection.
      if (!closeSent_) {
        write(0x08, m.payload.left(2));
        closeSent_ = true;
      }
      reading_ = true;  // nothing after a close frame counts
      inbox_.clear();
      if (state_ == State::Closed || !socket_) return;
      state_ = State::Closing;
      socket_->disconnectFromHost();
      QTimer::singleShot(kCloseGraceMs, this, [this] { abort(); });
      break;
    }
  }
}

void WebSocketConnection::onReadyRead() {
  if (reading_ || !socket_ || state_ == State::Closed) return;
  reading_ = true;
  const QPointer<WebSocketConnection> alive(this);
  for (;;) {
    // Only what is there: a read of the whole allowance would allocate it
    // each time, and a buffer kept between messages would keep it.
    const qint64 take = std::min(socket_->bytesAvailable(), inboxCap_ - inbox_.size());
    if (take > 0) {
      if (inbox_.isEmpty()) {
        inbox_ = socket_->read(take);
      } else {
        inbox_ += socket_->read(take);
      }
    }
    qsizetype at = 0;
    bool stop = false;
    while (true) {
      std::optional<WebSocketFrameReader::Message> m;
      const qsizetype n = reader_.read(QByteArrayView(inbox_).sliced(at), m);
      if (reader_.fault()) {
        fail(reader_.fault());
        return;
      }
      if (n == 0) break;
      at += n;
      if (m) {
        deliver(*m);
        // Closing or closed (by the client, or by whoever took the message):
        // nothing after this is read, and reading stays off.
        if (!alive || !socket_ || state_ != State::Open) return;
      }
    }
    // What is left is part of one frame: kept compact, or not at all.
    if (at == inbox_.size()) {
      inbox_ = QByteArray();
    } else if (at > 0) {
      inbox_ = inbox_.sliced(at);
    }
    if (at == 0) {
      if (inbox_.size() >= inboxCap_) {
        // A frame that cannot fit what the connection may hold.
        fail(ws_close::kTooBig);
        return;
      }
      stop = socket_->bytesAvailable() == 0;
    }
    if (stop) break;
  }
  reading_ = false;
}

}  // namespace velanto::server
