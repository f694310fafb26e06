// The server's front door: one listening port for HTTP and WebSocket, with or
// without TLS. It reads each request head and body itself, so that every
// connection is bounded in size and time before anything else sees it, and
// hands WebSocket upgrades whole to a QWebSocketServer.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>
#include <functional>
#include <optional>

#include "address_limits.h"
#include "settings.h"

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

  HttpListener(const ServerSettings &settings, AddressLoad &load, QWebSocketServer &webSockets, Hooks hooks,
               QObject *parent = nullptr);
  ~HttpListener() override;

  // Loads the PEM certificate chain and key; on failure returns false with `error`.
  bool enableTls(const QString &certFile, const QString &keyFile, QString *error);
  bool tls() const { return tls_; }

  // Accounting of a connection ends when its socket object goes away,
  // whoever owns it by then.
  void track(QTcpSocket *socket, const QString &group);

  // A connection given to the WebSocket server stays ours until the
  // WebSocket made of it is claimed, which then owns it.
  void handOver(QTcpSocket *socket);
  QTcpSocket *claim(const QHostAddress &address, quint16 port);

  const ServerSettings &settings() const { return settings_; }
  AddressLoad &load() { return load_; }
  QWebSocketServer &webSockets() { return webSockets_; }
  const Hooks &hooks() const { return hooks_; }

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  const ServerSettings &settings_;
  AddressLoad &load_;
  QWebSocketServer &webSockets_;
  Hooks hooks_;
  bool tls_ = false;
  QSslConfiguration sslConfig_;
  struct HandedOver {
    QTcpSocket *socket;
    QMetaObject::Connection onDisconnect;
  };
  QHash<QString, HandedOver> handedOver_;
};

// The HTTP side of one connection, until it closes or becomes a WebSocket.
class HttpConnection : public QObject {
  Q_OBJECT

 public:
  HttpConnection(QTcpSocket *socket, HttpListener *listener, bool secure);

  static constexpr qint64 kMaxHeadBytes = 16 * 1024;
  static constexpr int kMaxHeaders = 64;
  static constexpr int kMaxRequestsPerConnection = 200;

 private:
  enum class Phase { Head, Body, Done };
  void onReadyRead();
  void onTimeout();
  bool parseHead(const QByteArray &head);
  void respond(HttpResponse response);
  void fail(int status, const QByteArray &text, const QString &limit = {});
  void waitForHead(qint64 timeoutMs);
  void handOver();

  QTcpSocket *socket_;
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
