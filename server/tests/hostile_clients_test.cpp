// Attacks on the real server program by clients without credentials (or with
// a bot's), one table per family: clients that never read, sources that try
// to take every place, guessers, and input other parsers would read another
// way. Each row ends with a legit support pair that must still go through.
// Other 127.x (and, in a namespace of the test's own, 2001:db8::) source
// addresses stand in for other people.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <sys/resource.h>
#include <functional>
#include <vector>

#include "process_client.h"
#include "test_client.h"

namespace velanto::server::testing {
namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The most the server may hold under any of these attacks.
constexpr qint64 kMaxResidentKb = 300 * 1024;

// Runs `step` until it says it is done or `limitMs` passes, keeping the
// largest resident size the server had meanwhile.
qint64 peakWhile(ServerProcess &server, const std::function<bool()> &step, int limitMs) {
  qint64 peak = server.rssKb();
  waitUntil(
      [&] {
        const bool done = step();
        peak = std::max(peak, server.rssKb());
        return done;
      },
      limitMs);
  return peak;
}

std::unique_ptr<RawWs> authenticated(ServerProcess &server, const QString &role, const QString &source) {
  auto ws = partyFor(server, role, source);
  EXPECT_TRUE(ws->take(QStringLiteral("auth_ok")));
  return ws;
}

// ------------------------------------------------------------ never reading

TEST(HostileReaders, ClientsThatNeverReadAreCutAndTheServerStaysSmall) {
  const QString attacker = QStringLiteral("127.0.0.2");
  std::vector<std::unique_ptr<QTcpSocket>> pipelined;
  struct Attack {
    const char *label;
    QStringList args;
    // Opens the attacker's connections and sends what it sends; returns them.
    std::function<std::vector<std::unique_ptr<RawWs>>(ServerProcess &)> open;
    // One round of sending; true once every connection was cut.
    std::function<bool(std::vector<std::unique_ptr<RawWs>> &)> round;
  };
  auto pingRound = [](std::vector<std::unique_ptr<RawWs>> &conns) {
    int open = 0;
    for (auto &c : conns) {
      if (c->floodPings(256 * 1024, 50)) ++open;
    }
    return open == 0;
  };
  const Attack attacks[] = {
      {"pings before login, 48 sockets",
       {},
       [&](ServerProcess &server) {
         std::vector<std::unique_ptr<RawWs>> conns;
         for (int i = 0; i < 48; ++i) {
           conns.push_back(std::make_unique<RawWs>(server.port(), attacker));
           conns.back()->stopReading();
         }
         return conns;
       },
       pingRound},
      {"pings after login, 16 technicians",
       {},
       [&](ServerProcess &server) {
         std::vector<std::unique_ptr<RawWs>> conns;
         for (int i = 0; i < 16; ++i) {
           conns.push_back(authenticated(server, QStringLiteral("technician"), attacker));
           conns.back()->stopReading();
         }
         return conns;
       },
       pingRound},
      {"pipelined requests whose answers are never read, 60 connections",
       {"--keep-alive-timeout", "2s", "--header-timeout", "2s"},
       [&](ServerProcess &server) {
         QByteArray requests;
         const QByteArray one = "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";
         while (requests.size() < 2 * kMiB) requests += one;
         for (int i = 0; i < 60; ++i) {
           pipelined.push_back(connectFrom(server.port(), attacker));
           pipelined.back()->setReadBufferSize(1);
           pipelined.back()->write(requests);
         }
         return std::vector<std::unique_ptr<RawWs>>{};
       },
       [&](std::vector<std::unique_ptr<RawWs>> &) {
         int open = 0;
         for (auto &c : pipelined) {
           if (!hungUp(*c)) ++open;
         }
         return open == 0;
       }},
      {"a bot that never reads its screenshots",
       {"--max-screenshot-size", "2MiB"},
       [&](ServerProcess &server) {
         std::vector<std::unique_ptr<RawWs>> conns;
         const QJsonObject reg = registerFrom(server, attacker);
         auto agent = agentFor(server, reg, attacker);
         EXPECT_TRUE(agent->take(QStringLiteral("auth_ok")));
         auto bot = authenticated(server, QStringLiteral("bot"), attacker);
         bot->sendJson({{"type", "join"}, {"code", reg.value("code")}});
         EXPECT_TRUE(agent->take(QStringLiteral("consent_request")));
         agent->sendJson({{"type", "consent_decision"}, {"session_id", reg.value("session_id")}, {"accepted", true}});
         EXPECT_TRUE(bot->take(QStringLiteral("consent_decision")));
         bot->stopReading();
         conns.push_back(std::move(bot));
         conns.push_back(std::move(agent));
         return conns;
       },
       [reqId = 0](std::vector<std::unique_ptr<RawWs>> &conns) mutable {
         RawWs &bot = *conns[0];
         RawWs &agent = *conns[1];
         if (bot.hungUp() || bot.closed()) return true;
         // One screenshot request answered with 2 MiB, and one answer to
         // nothing, refused before it is parsed.
         ++reqId;
         bot.sendJson({{"type", "bot_request"}, {"req_id", reqId}, {"op", "screenshot"}, {"payload", QJsonObject{}}});
         if (!agent.take(QStringLiteral("bot_request"), 2000)) return bot.hungUp();
         const QString image(2 * kMiB - 1024, QLatin1Char('A'));
         agent.sendJson({{"type", "bot_response"}, {"req_id", reqId + 1000}, {"ok", true}, {"image_base64", image}});
         agent.sendJson({{"type", "bot_response"}, {"req_id", reqId}, {"ok", true}, {"image_base64", image}});
         return false;
       }},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.label);
    ServerProcess server(QStringList{"--connection-rate-per-address", "1000", "--max-connections-per-address", "200"} + a.args);
    auto conns = a.open(server);
    const qint64 peak = peakWhile(server, [&] { return a.round(conns); }, 30000);
    for (auto &c : conns) {
      if (&c == &conns.back() && QString::fromLatin1(a.label).contains(QLatin1String("bot"))) break;  // the agent reads
      EXPECT_TRUE(c->waitClosed(10000));
    }
    std::printf("[ figure ] %s: peak resident %lld KiB\n", a.label, static_cast<long long>(peak));
    EXPECT_LT(peak, kMaxResidentKb);
    for (auto &c : pipelined) EXPECT_TRUE(hungUp(*c));
    pipelined.clear();
    EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.9")), QString());
    if (QString::fromLatin1(a.label).contains(QLatin1String("bot"))) {
      EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("message_size")), 0);
    }
    if (!QString::fromLatin1(a.label).contains(QLatin1String("pipelined"))) {
      EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("queued_bytes")), 0);
    }
  }
}

TEST(HostileReaders, APoliteCloseThatIsNeverReadIsCutAfterAShortGrace) {
  // The login deadline passes on a socket that never reads and has pongs
  // queued (fewer than its cap): the close frame waits behind them, and the
  // connection is cut anyway instead of waiting for a handshake that never comes.
  ServerProcess server({"--auth-timeout", "1s"});
  const int listening = server.openSockets();
  RawWs idle(server.port(), QStringLiteral("127.0.0.2"), {}, "/ws/signaling", 2048);
  ASSERT_EQ(idle.handshakeStatus(), 101);
  idle.stopReading();
  EXPECT_TRUE(idle.floodPings(48 * 1024, 2000));
  EXPECT_GT(server.openSockets(), listening);
  // Gone from the server, whatever the kernel still tries to deliver.
  EXPECT_TRUE(waitUntil([&] { return server.openSockets() == listening; }, 10000));
  EXPECT_EQ(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("queued_bytes")), 0);
}

// ------------------------------------------------------------ one source, every place

TEST(HostileSources, NoSourceTakesEveryPlace) {
  struct Case {
    const char *label;
    bool ipv6;
    QStringList args;
    QStringList attackers;  // each registers until refused
    QString legit;          // must still complete a support session
    int maxAccepted;        // registrations the attackers may get in all
  };
  QStringList ipv4Neighbours, slash64, slash48;
  for (int i = 2; i < 60; ++i) ipv4Neighbours << QStringLiteral("127.0.0.%1").arg(i);
  for (int i = 1; i < 40; ++i) slash64 << QStringLiteral("2001:db8:1:1::%1").arg(i, 0, 16);
  for (int i = 1; i < 40; ++i) slash48 << QStringLiteral("2001:db8:1:%1::1").arg(i, 0, 16);
  const Case cases[] = {
      {"one IPv4 address", false, {}, {QStringLiteral("127.0.0.2")}, QStringLiteral("127.0.1.2"), 10},
      {"58 addresses of one IPv4 /24", false, {"--max-sessions-per-network", "100"}, ipv4Neighbours,
       QStringLiteral("127.0.1.2"), 100},
      {"39 addresses of one IPv6 /64", true, {}, slash64, QStringLiteral("2001:db8:2::1"), 10},
      {"39 /64s of one IPv6 /48", true, {"--max-sessions-per-network", "100"}, slash48, QStringLiteral("2001:db8:2::1"), 100},
  };
  bool inNamespace = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.ipv6 && !inNamespace) {
      inNamespace = enterIPv6Namespace();
      if (!inNamespace) GTEST_SKIP() << "no network namespace here for the IPv6 cases";
    }
    ServerProcess server(QStringList{"--listen", c.ipv6 ? "::1" : "127.0.0.1", "--connection-rate-per-address", "1000"} +
                         c.args);
    int accepted = 0;
    for (const QString &source : c.attackers) {
      for (int i = 0; i < 20; ++i) {
        int status = 0;
        registerFrom(server, source, &status);
        if (status != 200) {
          EXPECT_EQ(status, 429);
          break;
        }
        ++accepted;
      }
    }
    std::printf("[ figure ] %s: %d registrations accepted\n", c.label, accepted);
    EXPECT_LE(accepted, c.maxAccepted);
    EXPECT_GE(accepted, 10);
    EXPECT_EQ(supportPairFails(server, c.legit), QString());
  }
}

TEST(HostileSources, IdleConnectionsNeitherExhaustDescriptorsNorSpin) {
  // This test's own side holds over a thousand connections too.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  // A service starts with a soft limit of 256 here and a hard one of 4 096:
  // the server raises its own and 17 addresses holding 64 idle connections
  // each do not keep a legit pair out.
  {
    ServerProcess server({"--connection-rate-per-address", "1000", "--max-connections-per-network", "5000"}, 256, 4096);
    bool limitSeen = false;
    for (const QJsonObject &line : server.log()) {
      if (line.value("event").toString() == QLatin1String("listen")) {
        limitSeen = line.value("descriptor_limit").toInt() == 4096;
      }
    }
    EXPECT_TRUE(limitSeen);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int a = 0; a < 17; ++a) {
      for (int i = 0; i < 64; ++i) idle.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.%1").arg(10 + a)));
    }
    EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.3")), QString());
  }
  // Where the hard limit is low, the cap stays below it: connections past
  // it are closed at once and logged once a second, and nothing spins.
  ServerProcess server({"--connection-rate-per-address", "1000", "--header-timeout", "2s"}, 200, 200);
  EXPECT_GT(server.port(), 0);
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  for (int a = 0; a < 5; ++a) {
    for (int i = 0; i < 60; ++i) idle.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.%1").arg(10 + a)));
  }
  const bool someRefused = waitUntil([&] {
    for (auto &s : idle) {
      if (s->state() != QAbstractSocket::ConnectedState) return true;
    }
    return false;
  });
  EXPECT_TRUE(someRefused);
  EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("connections")), 0);
  EXPECT_LE(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("connections")), 5);
  EXPECT_EQ(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("descriptors")), 0);
  // The idle ones run out of time and the places come back.
  EXPECT_TRUE(waitUntil([&] { return supportPairFails(server, QStringLiteral("127.0.0.3")).isEmpty(); }, 15000));
}

TEST(HostileSources, NewConnectionsAreRatedPerAddress) {
  ServerProcess server({"--connection-rate-per-address", "5"});
  std::vector<std::unique_ptr<QTcpSocket>> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.2")));
  EXPECT_TRUE(waitUntil([&] {
    int refused = 0;
    for (auto &s : burst) refused += s->state() != QAbstractSocket::ConnectedState;
    return refused >= 15;
  }));
  EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("connection_rate")), 0);
  EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.3")), QString());
}

// A GET /healthz over TLS from `source`; true when the server answered it.
bool healthOverTls(quint16 port, const QString &source) {
  QSslSocket socket;
  socket.bind(QHostAddress(source));
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  QByteArray answer;
  QObject::connect(&socket, &QSslSocket::encrypted, [&] {
    socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  QObject::connect(&socket, &QIODevice::readyRead, [&] { answer += socket.readAll(); });
  waitUntil([&] { return answer.contains("\"ok\"") || socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
  return answer.startsWith("HTTP/1.1 200") && answer.contains("\"ok\"");
}

TEST(HostileSources, TlsHandshakesAreCappedPerAddress) {
  // Connections that never say hello hold a TLS handshake each; past the
  // cap an address's new ones are closed at once, and another address is
  // still served meanwhile.
  QTemporaryDir dir;
  const QString cert = dir.filePath(QStringLiteral("cert.pem")), key = dir.filePath(QStringLiteral("key.pem"));
  ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                               "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "2"}),
            0);
  constexpr int kCap = 8, kOpened = 20;
  ServerProcess server({"--tls-cert", cert, "--tls-key", key, "--max-tls-handshakes-per-address", QString::number(kCap)});
  ASSERT_TRUE(healthOverTls(server.port(), QStringLiteral("127.0.0.3")));

  std::vector<std::unique_ptr<QTcpSocket>> silent;
  for (int i = 0; i < kOpened; ++i) silent.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.2")));
  auto stillOpen = [&] {
    int n = 0;
    for (auto &s : silent) n += !hungUp(*s);
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return stillOpen() <= kCap; }));
  waitUntil([] { return false; }, 300);  // and no more than the surplus goes
  EXPECT_EQ(stillOpen(), kCap);
  EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("tls_handshakes_per_address")), 0);
  EXPECT_TRUE(healthOverTls(server.port(), QStringLiteral("127.0.0.3")));
}

// ------------------------------------------------------------ guessing

// One wrong technician token per socket from `source`, all sent at once.
void sendGuesses(ServerProcess &server, const QString &source, int count, std::vector<std::unique_ptr<RawWs>> &keep) {
  for (int i = 0; i < count; ++i) {
    keep.push_back(std::make_unique<RawWs>(server.port(), source));
    keep.back()->sendJson({{"type", "auth"}, {"role", "technician"}, {"token", QStringLiteral("guess-%1-0123456789abcdef").arg(i)}, {"name", "X"}});
  }
}

// After `waitMs`, the answers in: judged ones (a wrong token) and those
// refused unjudged because their turn was too far off.
struct GuessOutcome {
  int judged = 0;
  int unjudged = 0;
};
GuessOutcome outcomeAfter(std::vector<std::unique_ptr<RawWs>> &keep, size_t from, int waitMs) {
  waitUntil([] { return false; }, waitMs);
  GuessOutcome out;
  for (size_t i = from; i < keep.size(); ++i) {
    const auto answer = keep[i]->take(QStringLiteral("auth_error"), 0);
    if (!answer) continue;
    (answer->value("message").toString().startsWith(QLatin1String("Demasiadas")) ? out.unjudged : out.judged)++;
  }
  return out;
}

TEST(Guessing, AttemptsPastTheAllowanceAreJudgedOneAtATime) {
  const QString guesser = QStringLiteral("127.0.0.2");
  const QString clean = QStringLiteral("127.0.0.3");
  struct Case {
    const char *label;
    QStringList args;
    std::function<void(ServerProcess &, std::vector<std::unique_ptr<RawWs>> &)> attack;
  };
  const Case cases[] = {
      {"one address, forty-five sockets at once",
       {"--max-address-failures", "5"},
       [&](ServerProcess &server, std::vector<std::unique_ptr<RawWs>> &keep) {
         sendGuesses(server, guesser, 45, keep);
         const GuessOutcome o = outcomeAfter(keep, 0, 2000);
         std::printf("[ figure ] one address, 45 at once: %d judged within 2 s, %d refused unjudged\n", o.judged, o.unjudged);
         // The free five, then turns 250 ms, 500 ms, 1 s... apart: a
         // handful within the 30 s ceiling, the rest refused unjudged.
         EXPECT_LE(o.judged, 5 + 4);
         EXPECT_GE(o.unjudged, 30);
       }},
      {"the same token from twenty addresses",
       {"--max-token-failures", "10"},
       [&](ServerProcess &server, std::vector<std::unique_ptr<RawWs>> &keep) {
         // Each address fails once at once (it was clean); from then on the
         // token's turns hold every one of them back.
         for (int a = 0; a < 20; ++a) sendGuesses(server, QStringLiteral("127.0.0.%1").arg(100 + a), 1, keep);
         const GuessOutcome first = outcomeAfter(keep, 0, 1000);
         EXPECT_EQ(first.judged, 20);
         const size_t from = keep.size();
         for (int a = 0; a < 20; ++a) sendGuesses(server, QStringLiteral("127.0.0.%1").arg(100 + a), 2, keep);
         const GuessOutcome o = outcomeAfter(keep, from, 2000);
         std::printf("[ figure ] twenty addresses, 40 more at once: %d judged within 2 s, %d refused unjudged\n",
                     o.judged, o.unjudged);
         EXPECT_GE(o.unjudged, 30);
       }},
      {"fifty wrong tokens and the right one on one socket while its first waits its turn",
       {"--max-address-failures", "1"},
       [&](ServerProcess &server, std::vector<std::unique_ptr<RawWs>> &keep) {
         // The free failure and the first turn go at once; the next attempt waits.
         sendGuesses(server, guesser, 2, keep);
         outcomeAfter(keep, 0, 100);
         keep.push_back(std::make_unique<RawWs>(server.port(), guesser));
         RawWs &ws = *keep.back();
         for (int i = 0; i < 50; ++i) {
           ws.sendJson({{"type", "auth"}, {"role", "technician"}, {"token", QStringLiteral("guess-%1-0123456789abcdef").arg(i)}, {"name", "X"}});
         }
         ws.sendJson({{"type", "auth"}, {"role", "technician"}, {"token", ServerProcess::kTechToken}, {"name", "X"}});
         EXPECT_TRUE(ws.waitClosed());
         EXPECT_FALSE(ws.take(QStringLiteral("auth_ok"), 0));
         // One message before auth: the socket went at its second, and none
         // of the rest was ever looked at.
         waitUntil([] { return false; }, 1000);
         EXPECT_EQ(server.countLog(QStringLiteral("auth_failure")), 2);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ServerProcess server(QStringList{"--connection-rate-per-address", "1000", "--max-connections-per-address", "200"} + c.args);
    std::vector<std::unique_ptr<RawWs>> keep;
    c.attack(server, keep);
    // The holder of the right token from a clean address gets in at once.
    auto tech = partyFor(server, QStringLiteral("technician"), clean);
    EXPECT_TRUE(tech->take(QStringLiteral("auth_ok"), 2000));
    EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.4")), QString());
  }
}

// ------------------------------------------------------------ input read two ways

TEST(StrictInput, HeadsFramesAndKeysOtherParsersWouldReadAnotherWayAreRefused) {
  ServerProcess server;
  const struct {
    const char *label;
    QByteArray request;
  } heads[] = {
      {"plus sign in Content-Length", "POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n{}"},
      {"vertical tab in Content-Length", "POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: 2\v\r\n\r\n{}"},
      {"minus zero", "POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: -0\r\n\r\n"},
      {"bare CR", "GET /healthz HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n"},
      {"bare LF", "GET /healthz HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n"},
      {"NUL", QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 46)},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n"},
      {"upgrade with a key that is not 16 bytes",
       "GET /ws/signaling HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"upgrade asking for another WebSocket version",
       "GET /ws/signaling HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n"},
      {"upgrade without Connection: Upgrade",
       "GET /ws/signaling HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
  };
  for (const auto &h : heads) {
    SCOPED_TRACE(h.label);
    auto socket = connectFrom(server.port(), QStringLiteral("127.0.0.2"));
    socket->write(h.request);
    QByteArray answer;
    waitUntil([&] {
      answer += socket->readAll();
      return socket->state() != QAbstractSocket::ConnectedState;
    });
    answer += socket->readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400")) << answer.left(40).toStdString();
  }
  EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.3")), QString());
}

// A client frame with `first` as its first byte (FIN, RSV, opcode).
QByteArray clientFrame(quint8 first, const QByteArray &payload, bool masked = true) {
  QByteArray f;
  f.append(static_cast<char>(first));
  if (payload.size() < 126) {
    f.append(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  } else {
    f.append(static_cast<char>((masked ? 0x80 : 0) | 126));
    char b[2];
    qToBigEndian<quint16>(static_cast<quint16>(payload.size()), b);
    f.append(b, 2);
  }
  if (!masked) return f + payload;
  const char mask[4] = {'\x11', '\x22', '\x33', '\x44'};
  f.append(mask, 4);
  for (qsizetype i = 0; i < payload.size(); ++i) f.append(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

TEST(StrictInput, WebSocketFramesOutsideTheProtocolEndTheConnectionWithTheirCode) {
  ServerProcess server;
  // A login a lax reader would judge (and refuse with an answer of its own).
  const QByteArray auth = R"({"type":"auth","role":"technician","token":"not-the-token","name":"x"})";
  const struct {
    const char *label;
    QByteArray frames;
    int code;
  } rows[] = {
      {"unmasked", clientFrame(0x81, auth, false), 1002},
      {"reserved bit", clientFrame(0x80 | 0x40 | 0x1, auth), 1002},
      {"unknown opcode", clientFrame(0x83, auth), 1002},
      {"fragmented ping", clientFrame(0x09, "p") + clientFrame(0x81, auth), 1002},
      {"continuation first", clientFrame(0x80, auth), 1002},
      {"text that is not UTF-8", clientFrame(0x01, auth.left(20) + "\xc3") + clientFrame(0x80, "(" + auth.mid(20)), 1007},
      {"bigger than a login may be", clientFrame(0x81, QByteArray(5000, ' ') + auth), 1009},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.label);
    RawWs ws(server.port(), QStringLiteral("127.0.0.2"));
    ASSERT_EQ(ws.handshakeStatus(), 101);
    ws.socket().write(r.frames);
    waitUntil([&] { return ws.closeCode() != 0 || ws.closed(); });
    EXPECT_EQ(ws.closeCode(), r.code);
    EXPECT_TRUE(ws.waitClosed());
    EXPECT_FALSE(ws.take(QStringLiteral("auth_error"), 0).has_value());
  }
  EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.3")), QString());
}

TEST(StrictInput, TheNextRequestOnAKeptConnectionHasTheHeadDeadline) {
  // Between requests a connection may idle for the keep-alive time; once the
  // next head begins it must arrive within the head's own deadline.
  ServerProcess server({"--header-timeout", "1s", "--keep-alive-timeout", "60s"});
  auto socket = connectFrom(server.port(), QStringLiteral("127.0.0.2"));
  socket->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  QByteArray answer;
  ASSERT_TRUE(waitUntil([&] {
    answer += socket->readAll();
    return answer.contains("\"ok\"");
  }));
  socket->write("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(waitUntil([&] { return socket->state() != QAbstractSocket::ConnectedState; }, 10000));
}

}  // namespace
}  // namespace velanto::server::testing
