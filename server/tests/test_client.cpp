/*
 * Runs a SupportServer inside the test process and talks to it over loopback as WebSocket and HTTP
 * clients. Client sockets deliver nothing unless the Qt event loop is pumped, so every helper here
 * that blocks goes through waitUntil. Incoming messages are stored twice: in an inbox, from which
 * take removes them, and in a log that keeps them for later checks. The harness fixes the
 * settings, starts the server, and then registers, authenticates, joins and consents over the wire
 * in that order, so tests start from a state reached through real messages.
 */
#include "test_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>

namespace velanto::server::testing {

// The condition is tested before the deadline, so a limit of 0 checks it once without pumping any
// events.
bool waitUntil(const std::function<bool()> &done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents does not run deleteLater deletions when no event loop is running, so they are
    // flushed by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

std::optional<QJsonObject> takeFromInbox(QList<QJsonObject> &inbox, const QString &type, int limitMs) {
  std::optional<QJsonObject> found;
  waitUntil(
      [&] {
        // Oldest match first. Messages of other types stay in place, so tests may read types in
        // any order.
        for (int i = 0; i < inbox.size(); ++i) {
          if (inbox[i].value(QStringLiteral("type")).toString() == type) {
            found = inbox.takeAt(i);
            return true;
          }
        }
        return false;
      },
      limitMs);
  return found;
}

WsClient::WsClient(quint16 port, const QString &path) : ws_(std::make_unique<QWebSocket>()) {
  ws_->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
  // The handlers hold `this`, so a client must stay at one address; the harness hands clients out
  // by unique_ptr.
  QObject::connect(ws_.get(), &QWebSocket::textMessageReceived, [this](const QString &text) {
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    inbox_.append(o);
    log_.append(o);
  });
  QObject::connect(ws_.get(), &QWebSocket::disconnected, [this] { closed_ = true; });
  ws_->open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)));
  // Either outcome ends the wait, so a refused connection still gives a usable object that reports
  // itself closed.
  waitUntil([this] { return closed_ || ws_->state() == QAbstractSocket::ConnectedState; });
}

WsClient::~WsClient() {
  // Disconnects the signals first, so that aborting the socket cannot call back into a client
  // being destroyed.
  ws_->disconnect();
  ws_->abort();
}

bool WsClient::isOpen() const { return !closed_ && ws_->state() == QAbstractSocket::ConnectedState; }

bool WsClient::waitClosed(int limitMs) { return waitUntil([this] { return closed_; }, limitMs); }

void WsClient::send(const QJsonObject &msg) {
  ws_->sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
}

void WsClient::sendRaw(const QString &text) { ws_->sendTextMessage(text); }

std::optional<QJsonObject> WsClient::take(const QString &type, int limitMs) {
  return takeFromInbox(inbox_, type, limitMs);
}

// Pumps no events: it sees only what has already been delivered, including messages that were
// taken.
bool WsClient::anyReceived(const QString &type) const {
  for (const auto &m : log_) {
    if (m.value(QStringLiteral("type")).toString() == type) return true;
  }
  return false;
}

void WsClient::close() {
  ws_->close();
  waitClosed();
}

QJsonObject HttpResult::json() const { return QJsonDocument::fromJson(body).object(); }

HttpResult httpRequest(quint16 port, const QByteArray &method, const QString &path,
                       const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body) {
  QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
  // Redirects are returned as they are, so a test can check the status and headers itself.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto &h : headers) req.setRawHeader(h.first, h.second);
  QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
  waitUntil([reply] { return reply->isFinished(); });
  HttpResult r;
  // Stays 0 when no response arrived in time or the connection failed.
  r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  r.body = reply->readAll();
  // Names are lower-cased, so lookups must use lower case.
  for (const auto &pair : reply->rawHeaderPairs()) r.headers[pair.first.toLower()] = pair.second;
  reply->deleteLater();
  return r;
}

ServerHarness::ServerHarness(const std::function<void(ServerSettings &)> &tweak)
    : clock_(std::make_shared<qint64>(1'800'000'000'000LL)) {
  ServerSettings s;
  // Port 0 lets the system pick a free one; start returns the real number.
  s.port = 0;
  s.technicianToken = QString::fromLatin1(kTechToken);
  s.botToken = QString::fromLatin1(kBotToken);
  s.consoleDir = QStringLiteral("/nonexistent-console-dir");
  // Every client of these tests comes from 127.0.0.1.
  s.maxSessionsPerAddress = 1000;
  s.maxRegistrationsPerAddress = 1000;
  s.connectionRatePerAddress = 10000;
  // The lambdas share ownership of the clock and do not capture the harness. Both times read the
  // same value, so one advance moves them together.
  auto clock = clock_;
  s.now = [clock] { return *clock; };
  s.monotonic = [clock] { return *clock; };
  // Runs after the defaults, so a test can override them, and before the settings are moved into
  // the server.
  if (tweak) tweak(s);
  server_ = std::make_unique<SupportServer>(std::move(s));
  port_ = server_->start();
  EXPECT_NE(port_, 0);
}

Registration ServerHarness::registerAgent() {
  const HttpResult r = httpRequest(port_, "POST", QStringLiteral("/api/v1/agent/register"),
                                   {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 200) << r.body.toStdString();
  const QJsonObject o = r.json();
  return {o.value(QStringLiteral("session_id")).toString(), o.value(QStringLiteral("code")).toString(),
          o.value(QStringLiteral("agent_secret")).toString(), o};
}

std::unique_ptr<WsClient> ServerHarness::agent(const Registration &reg) {
  auto c = std::make_unique<WsClient>(port_);
  c->send({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.sessionId}, {"token", reg.secret}});
  EXPECT_TRUE(c->take(QStringLiteral("auth_ok")).has_value()) << "agent auth";
  return c;
}

std::unique_ptr<WsClient> ServerHarness::party(const QString &role, const QString &name) {
  auto c = std::make_unique<WsClient>(port_);
  c->send({{"type", "auth"},
           {"role", role},
           {"token", QString::fromLatin1(role == QLatin1String("bot") ? kBotToken : kTechToken)},
           {"name", name}});
  EXPECT_TRUE(c->take(QStringLiteral("auth_ok")).has_value()) << "party auth";
  return c;
}

ServerHarness::Active ServerHarness::activeSession(const QString &role, const QString &name) {
  Active a;
  a.reg = registerAgent();
  a.agent = agent(a.reg);
  a.party = party(role, name);
  a.party->send({{"type", "join"}, {"code", a.reg.code}});
  EXPECT_TRUE(a.party->take(QStringLiteral("join_ok")).has_value());
  EXPECT_TRUE(a.agent->take(QStringLiteral("consent_request")).has_value());
  // x is taken from the session id, so keys of different sessions can be told apart.
  a.agentJwk = QJsonObject{{"kty", "EC"}, {"crv", "P-256"}, {"x", a.reg.sessionId.left(8)}, {"y", "y"}};
  a.agent->send({{"type", "consent_decision"}, {"session_id", a.reg.sessionId}, {"accepted", true}, {"e2ee_public_key_jwk", a.agentJwk}});
  // Once the party has the decision, the server has processed the consent and relaying is open.
  EXPECT_TRUE(a.party->take(QStringLiteral("consent_decision")).has_value());
  return a;
}

}  // namespace velanto::server::testing
