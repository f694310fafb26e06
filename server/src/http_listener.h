// The server's front door: one listening port for HTTP and WebSocket, with or
// without TLS. It reads each request head and body itself, so that every
// connection is bounded in size and time before anything else sees it, and
// answers WebSocket upgrades itself, handing the connection on as a
// WebSocketConnection.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <optional>

#include "address_limits.h"
#include "settings.h"
#include "web_socket_connection.h"

namespace velanto::server {

struct HttpRequest {
  QByteArray method;
  QByteArray target;  // as sent: path and query
  QString path;       // decoded path without the query
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
  QHostAddress peer;
  bool secure = false;
  QByteArray header(const char *lowerName) const { return headers.value(QByteArray(lowerName)); }
};

struct HttpResponse {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  bool closeAfter = false;
  // Called when the connection goes before the kernel took the whole answer
  // (a client that half-closed right after its request, for one).
  std::function<void()> undelivered;
};

HttpResponse textResponse(int status, const QByteArray &text);

class HttpListener : public QTcpServer {
  Q_OBJECT

 public:
  struct Hooks {
    // Largest body the request may carry, judged from its head; -1 refuses a body.
    std::function<qint64(const HttpRequest &)> bodyLimit;
    std::function<HttpResponse(const HttpRequest &)> handle;
    // "Upgrade: websocket": nothing to hand the connection over, or the refusal.
    std::function<std::optional<HttpResponse>(const HttpRequest &)> upgrade;
    // A limit turned a connection or request away (for the log).
    std::function<void(const QString &limit, const QString &group)> limitHit;
  };

  HttpListener(const ServerSettings &settings, AddressLoad &load, Hooks hooks, QObject *parent = nullptr);
  ~HttpListener() override;

  // Loads the PEM certificate chain and key; on failure returns false with `error`.
  bool enableTls(const QString &certFile, const QString &keyFile, QString *error);
  bool tls() const { return tls_; }

  // The largest number of connections held at once: the setting, kept below
  // the descriptors this process may open.
  int connectionCap() const { return connectionCap_; }
  void setConnectionCap(int cap) { connectionCap_ = cap; }

  // Makes a WebSocket of a connection whose upgrade was answered; whoever
  // takes webSocketOpened owns it (and, through it, the connection).
  void openWebSocket(QTcpSocket *socket, const HttpRequest &request);

  const ServerSettings &settings() const { return settings_; }
  AddressLoad &load() { return load_; }
  const Hooks &hooks() const { return hooks_; }

 Q_SIGNALS:
  void webSocketOpened(velanto::server::WebSocketConnection *ws);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  // A connection turned away at accept: closed at once, logged at most once
  // a second per limit with how many went the same way.
  void refuse(qintptr descriptor, const QString &limit, const QString &group);
  void onAcceptError();

  const ServerSettings &settings_;
  int connectionCap_;
  RateLimiter connectionRate_;
  struct Refusals {
    qint64 count = 0;
    qint64 lastLogMs = -1000000;
  };
  QHash<QString, Refusals> refusals_;
  QElapsedTimer clock_;
  AddressLoad &load_;
  Hooks hooks_;
  bool tls_ = false;
  QSslConfiguration sslConfig_;
};

// Lives as a child of a connection's socket for as long as the socket: ends
// the connection's accounting when the socket goes, and meters what is queued toward the peer, counted against
// its address.
class ConnectionTracker : public QObject {
  Q_OBJECT

 public:
  ConnectionTracker(QTcpSocket *socket, AddressLoad &load, QString group, qint64 addressCap);
  ~ConnectionTracker() override;
  static ConnectionTracker *of(QTcpSocket *socket);

  const QString &group() const { return group_; }
  // Bytes queued toward the peer and not yet taken by the kernel, plain and encrypted.
  qint64 queued() const;
  // Brings the address's count up to date; false once this connection or
  // its address went past its cap, and then the connection is being cut.
  bool meter();
  // The most this connection may have queued; 0: only its address's cap holds.
  void setCap(qint64 bytes) { cap_ = bytes; }
  bool cut() const { return cut_; }
  // Ends the connection now with a reset: whatever is queued, in the process
  // or in the kernel, is dropped rather than kept for a reader that never comes.
  void hardClose();
  // Follows the socket's progress.
  void watch();
  // A TLS handshake counted against the address, until it ends either way.
  void holdHandshake() { handshaking_ = true; }
  void endHandshake();

 private:
  QTcpSocket *socket_;
  AddressLoad &load_;
  QString group_;
  qint64 addressCap_;
  qint64 cap_ = 0;
  qint64 counted_ = 0;
  bool cut_ = false;
  bool handshaking_ = false;
};

// The HTTP side of one connection, until it closes or becomes a WebSocket.
class HttpConnection : public QObject {
  Q_OBJECT

 public:
  HttpConnection(QTcpSocket *socket, HttpListener *listener, bool secure);
  ~HttpConnection() override;

  static constexpr qint64 kMaxHeadBytes = 16 * 1024;
  static constexpr int kMaxHeaders = 64;
  static constexpr int kMaxRequestsPerConnection = 200;
  // A client that does not read its answers is not served more of them.
  static constexpr qint64 kMaxUnsentBytes = 64 * 1024;

 private:
  enum class Phase { Head, Body, Done };
  void onReadyRead();
  void onTimeout();
  bool parseHead(const QByteArray &head);
  void respond(HttpResponse response);
  void fail(int status, const QByteArray &text, const QString &limit = {});
  void waitForHead(qint64 timeoutMs);
  void upgrade(qsizetype headBytes);
  void onWritten();

  QTcpSocket *socket_;
  ConnectionTracker *tracker_;
  std::function<void()> undelivered_;
  HttpListener *listener_;
  bool secure_;
  Phase phase_ = Phase::Head;
  HttpRequest request_;
  qint64 bodyLength_ = 0;
  bool keepAlive_ = true;
  int served_ = 0;
  QTimer *timer_;
};

}  // namespace velanto::server
