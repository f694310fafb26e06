// What one person with plain clients and no credentials could do to a server
// on a public address, replayed against the real server program on loopback.
// Other 127.x source addresses stand in for other people.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <vector>
#include <sys/socket.h>

#include "process_client.h"
#include "test_client.h"

namespace velanto::server::testing {
namespace {

// The qint64 type carries into products such as 31 * kMiB, so frame lengths are computed in 64
// bits.
constexpr qint64 kMiB = 1024 * 1024;

// Fifty sockets each announce 31 MiB, 1550 MiB together, before authenticating. The resident size
// has to stay under 200 MiB, so a server that reserved or buffered what the headers promise would
// fail here.
TEST(OpenInternet, HalfSentHugeFramesBeforeAuthDoNotGrowTheServer) {
  ServerProcess server({"--max-connections-per-address", "200", "--connection-rate-per-address", "1000"});
  std::vector<std::unique_ptr<RawWs>> flood;
  for (int i = 0; i < 50; ++i) {
    auto ws = std::make_unique<RawWs>(server.port(), QStringLiteral("127.0.0.2"));
    ASSERT_EQ(ws->handshakeStatus(), 101);
    // Only the header goes out here. The payload waits until another address has been served while
    // the announced frames are outstanding.
    ws->sendFrameHeader(31 * kMiB);
    flood.push_back(std::move(ws));
  }
  EXPECT_TRUE(anotherPersonIsServed(server, QStringLiteral("127.0.0.3")));
  // Most of each frame, as far as the server will read it.
  for (auto &ws : flood) EXPECT_FALSE(ws->sendPayloadBytes(8 * kMiB, 3000));
  // Each close is awaited before the memory reading, so the figure is taken after the server has
  // dealt with the whole flood.
  for (auto &ws : flood) EXPECT_TRUE(ws->waitClosed());
  // rssKb counts in KB, so the bound is 204800 KB, or 200 MiB. The flood offered up to 50 * 8 =
  // 400 MiB of payload, twice that.
  EXPECT_LT(server.rssKb(), 200 * 1024);
  EXPECT_TRUE(anotherPersonIsServed(server, QStringLiteral("127.0.0.3")));

  // After auth the cap is the role's: a technician's megabyte is refused too.
  auto tech = partyFor(server, QStringLiteral("technician"), QStringLiteral("127.0.0.4"));
  // The answer must arrive before the frame header is sent; otherwise the limit for
  // unauthenticated sockets could be the one that closes the connection.
  ASSERT_TRUE(tech->take(QStringLiteral("auth_ok")));
  tech->sendFrameHeader(kMiB);
  EXPECT_TRUE(tech->waitClosed());
  EXPECT_LT(server.rssKb(), 200 * 1024);
  // This body registers no session itself, so the log entries show that the anotherPersonIsServed
  // calls got as far as creating one.
  EXPECT_GT(server.countLog(QStringLiteral("session_created")), 0);
}

TEST(OpenInternet, TricklingHeadersAndHugeBodiesAreCutShort) {
  // One-second timeouts keep the test short, and the cap of 400 leaves room for the 300 slow
  // sockets from one address.
  ServerProcess server({"--header-timeout", "1s", "--body-timeout", "1s", "--max-connections-per-address", "400",
                        "--connection-rate-per-address", "1000"});
  std::vector<std::unique_ptr<QTcpSocket>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.2")));
    // The request line alone leaves the head open, because the blank line that ends it is not
    // sent.
    slow.back()->write("GET /console/ HTTP/1.1\r\n");
  }
  // A header line every 100 ms, never the end of the head.
  const bool allClosed = waitUntil(
      [&] {
        // The predicate does work as well as testing: each pass counts the sockets still connected
        // afresh and sends each of them one more header line.
        int open = 0;
        for (auto &s : slow) {
          if (s->state() != QAbstractSocket::ConnectedState) continue;
          ++open;
          s->write("X-Slow: 1\r\n");
        }
        // A condition that stays false turns waitUntil into a 100 ms pause between passes.
        waitUntil([] { return false; }, 100);
        return open == 0;
      },
      15000);
  // Lines arrive every 100 ms against a 1 s limit, so a timer restarted by each line would not run
  // out. The sockets close only if the limit covers the whole head.
  EXPECT_TRUE(allClosed);
  EXPECT_TRUE(anotherPersonIsServed(server, QStringLiteral("127.0.0.3")));

  // A 256 MiB body is refused from its head alone, and so is a body that never comes.
  auto big = connectFrom(server.port(), QStringLiteral("127.0.0.4"));
  // The length is 256 * 1024 * 1024 and no body byte follows, so the 413 can only be based on the
  // Content-Length header.
  big->write("POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n");
  QByteArray answer;
  waitUntil([&] {
    // Reading comes before the state check, so bytes that arrive together with the close are still
    // collected.
    answer += big->readAll();
    return big->state() != QAbstractSocket::ConnectedState;
  });
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
  auto stalled = connectFrom(server.port(), QStringLiteral("127.0.0.4"));
  // Two bytes are promised and one is sent, which leaves the request waiting until the 1 s body
  // timeout closes it. The 5 s wait is margin.
  stalled->write("POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{");
  EXPECT_TRUE(waitUntil([&] { return stalled->state() != QAbstractSocket::ConnectedState; }, 5000));
  // A complete body of 8192 bytes is refused as well, which puts this route's limit below 8 KiB.
  // The health request then shows that ordinary requests still get through.
  EXPECT_EQ(rawHttp(server.port(), "POST", "/api/v1/agent/register", QByteArray(8192, ' ')).status, 413);
  EXPECT_EQ(rawHttp(server.port(), "GET", "/healthz").status, 200);
}

TEST(OpenInternet, ConnectionsAreCappedPerAddressAndFreedOnClose) {
  ServerProcess server({"--max-connections-per-address", "10"});
  std::vector<std::unique_ptr<QTcpSocket>> held;
  // The vector owns the sockets and so keeps all ten places taken until it is cleared.
  for (int i = 0; i < 10; ++i) held.push_back(connectFrom(server.port(), QStringLiteral("127.0.0.2")));
  auto eleventh = connectFrom(server.port(), QStringLiteral("127.0.0.2"));
  // The TCP connect may succeed before the server drops the socket, so the test waits for the
  // state to change instead of expecting the connect to fail.
  EXPECT_TRUE(waitUntil([&] { return eleventh->state() != QAbstractSocket::ConnectedState; }));
  EXPECT_EQ(rawHttp(server.port(), "GET", "/healthz", {}, {}, QStringLiteral("127.0.0.3")).status, 200);
  // Destroying the sockets closes them, but the server notices a little later. The next check
  // therefore repeats its request, which needs a free place of its own from the same address.
  held.clear();
  EXPECT_TRUE(waitUntil([&] { return rawHttp(server.port(), "GET", "/healthz", {}, {}, QStringLiteral("127.0.0.2")).status == 200; }));
  // The arguments are event, field and value; here the event and its field are both called
  // "limit".
  EXPECT_GT(server.countLog(QStringLiteral("limit"), QStringLiteral("limit"), QStringLiteral("connections_per_address")), 0);
}

TEST(OpenInternet, SilentAuthenticatedSocketsArePingedAndClosed) {
  ServerProcess server({"--ping-interval", "300ms"});
  auto silent = partyFor(server, QStringLiteral("technician"), QStringLiteral("127.0.0.2"));
  auto alive = partyFor(server, QStringLiteral("technician"), QStringLiteral("127.0.0.3"));
  ASSERT_TRUE(silent->take(QStringLiteral("auth_ok")));
  ASSERT_TRUE(alive->take(QStringLiteral("auth_ok")));
  // Pings go unanswered only after auth_ok, so the close that follows cannot be put down to a
  // failed authentication.
  silent->setAnswerPings(false);
  EXPECT_TRUE(silent->waitClosed(10000));
  EXPECT_GT(silent->pingsSeen(), 0);
  EXPECT_FALSE(alive->closed());
  // Without this check, the second socket could have stayed open merely because it was not pinged.
  // Seeing pings shows that answering them is what kept it.
  EXPECT_GT(alive->pingsSeen(), 0);
}

TEST(OpenInternet, ExpiredCodesFreeTheirPlacesAndEachAddressHoldsFew) {
  // Ten places at four per address take at least three addresses to fill, here 4 + 4 + 2. The
  // filling has to finish within the 2 s code lifetime, or early places would come free again.
  ServerProcess server({"--max-sessions", "10", "--max-sessions-per-address", "4", "--code-ttl", "2s"});
  std::vector<std::unique_ptr<RawWs>> agents;
  // The lambda returns nothing because ASSERT macros need a void function. A failed ASSERT leaves
  // only the lambda, not the test.
  auto fill = [&](const QString &source, int count) {
    for (int i = 0; i < count; ++i) {
      int status = 0;
      const QJsonObject reg = registerFrom(server, source, &status);
      ASSERT_EQ(status, 200) << source.toStdString();
      // The agent sockets are kept in the outer vector, so each place is held by a connected agent
      // and not by a bare registration.
      agents.push_back(agentFor(server, reg, source));
      ASSERT_TRUE(agents.back()->take(QStringLiteral("auth_ok")));
    }
  };
  fill(QStringLiteral("127.0.0.2"), 4);
  int status = 0;
  // Six of the ten places are still free, so this refusal can only come from the limit of four per
  // address.
  registerFrom(server, QStringLiteral("127.0.0.2"), &status);
  EXPECT_EQ(status, 429);  // this address holds its share
  fill(QStringLiteral("127.0.0.3"), 4);
  fill(QStringLiteral("127.0.0.4"), 2);
  // This address holds nothing yet, so the different status, 503, comes from the total of ten.
  registerFrom(server, QStringLiteral("127.0.0.5"), &status);
  EXPECT_EQ(status, 503);  // all places taken, each by a silent connected agent

  // The codes run out: their agents are sent away and the places come back.
  for (auto &a : agents) EXPECT_TRUE(a->waitClosed(10000));
  registerFrom(server, QStringLiteral("127.0.0.5"), &status);
  EXPECT_EQ(status, 200);
  registerFrom(server, QStringLiteral("127.0.0.2"), &status);
  EXPECT_EQ(status, 200);
  // Ten agents were sent away. The count is a minimum because the two registrations just made have
  // the same short lifetime and may expire as well.
  EXPECT_GE(server.countLog(QStringLiteral("session_ended"), QStringLiteral("reason"), QStringLiteral("code_expired")), 10);
}

TEST(OpenInternet, StrangersFailuresHoldBackOnlyTheirOwnAddressAndNobodyForGood) {
  // The token limit is set far out of reach so that the address limit of 3 is the one at work, and
  // the connection rate is raised because the office opens many sockets at once.
  ServerProcess server({"--max-address-failures", "3", "--max-token-failures", "1000", "--connection-rate-per-address", "1000"});
  const QString office = QStringLiteral("127.0.0.6");
  const QJsonObject reg = registerFrom(server, office);
  std::vector<std::unique_ptr<RawWs>> stranger;
  for (int i = 0; i < 5; ++i) {
    // Each round makes three failures, as technician, bot and agent, so five rounds give 15 from
    // one address against a limit of 3.
    for (const char *role : {"technician", "bot"}) {
      stranger.push_back(std::make_unique<RawWs>(server.port(), office));
      stranger.back()->sendJson({{"type", "auth"}, {"role", role}, {"token", QStringLiteral("wrong-token-%1-0123456789").arg(i)}, {"name", "X"}});
    }
    stranger.push_back(std::make_unique<RawWs>(server.port(), office, "app://velanto"));
    // The session id is real and only the secret is guessed, so these failures also fall on the
    // session whose agent must get in later.
    stranger.back()->sendJson({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.value("session_id")}, {"token", QStringLiteral("guess-%1").arg(i)}});
  }
  // Waiting for the first refusal makes sure that at least one failure has been handled before the
  // other address tries.
  ASSERT_TRUE(stranger.front()->take(QStringLiteral("auth_error")));

  // Another address is not held back at all.
  const QString home = QStringLiteral("127.0.0.7");
  auto tech = partyFor(server, QStringLiteral("technician"), home);
  EXPECT_TRUE(tech->take(QStringLiteral("auth_ok")));
  auto bot = partyFor(server, QStringLiteral("bot"), home);
  EXPECT_TRUE(bot->take(QStringLiteral("auth_ok")));

  // At the office the right secret and tokens wait their turn behind the
  // stranger's guesses, and then get in.
  auto agent = agentFor(server, reg, office);
  EXPECT_TRUE(agent->take(QStringLiteral("auth_ok"), 15000));
  auto officeTech = partyFor(server, QStringLiteral("technician"), office);
  EXPECT_TRUE(officeTech->take(QStringLiteral("auth_ok"), 15000));

  // Wrong codes from the office do not stop the right one from home.
  auto guesser = partyFor(server, QStringLiteral("technician"), office);
  ASSERT_TRUE(guesser->take(QStringLiteral("auth_ok"), 15000));
  // The codes run from ZZZZZZZ2 to ZZZZZZZ6: five wrong joins on an authenticated socket, again
  // more than the address limit of 3.
  for (int i = 0; i < 5; ++i) guesser->sendJson({{"type", "join"}, {"code", QStringLiteral("ZZZZZZZ%1").arg(i + 2)}});
  tech->sendJson({{"type", "join"}, {"code", reg.value("code")}});
  EXPECT_TRUE(tech->take(QStringLiteral("join_ok")));
  // The request reaches the agent that got in from the office, so the guesses against its session
  // did not end it.
  EXPECT_TRUE(agent->take(QStringLiteral("consent_request")));
  EXPECT_GT(server.countLog(QStringLiteral("auth_failure")), 0);
}

TEST(OpenInternet, OnlyBotsAskTheAgentAndPendingRequestsAreCapped) {
  ServerProcess server({"--max-pending-bot-requests", "3"});
  // Brings a new session from registration through consent, so that both sides are ready for bot
  // requests. The sockets come back through references because the ASSERT macros rule out a return
  // value.
  auto startSession = [&](const QString &role, std::unique_ptr<RawWs> &agent, std::unique_ptr<RawWs> &party) {
    const QJsonObject reg = registerFrom(server, QStringLiteral("127.0.0.2"));
    agent = agentFor(server, reg, QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(agent->take(QStringLiteral("auth_ok")));
    party = partyFor(server, role, QStringLiteral("127.0.0.3"));
    ASSERT_TRUE(party->take(QStringLiteral("auth_ok")));
    party->sendJson({{"type", "join"}, {"code", reg.value("code")}});
    ASSERT_TRUE(agent->take(QStringLiteral("consent_request")));
    agent->sendJson({{"type", "consent_decision"}, {"session_id", reg.value("session_id")}, {"accepted", true},
                     {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}}}});
    ASSERT_TRUE(party->take(QStringLiteral("consent_decision")));
  };

  // A technician has its encrypted channel; a screenshot in the clear is not for it.
  std::unique_ptr<RawWs> agent, tech;
  startSession(QStringLiteral("technician"), agent, tech);
  tech->sendJson({{"type", "bot_request"}, {"req_id", 1}, {"op", "screenshot"}, {"payload", QJsonObject{}}});
  const auto refused = tech->take(QStringLiteral("bot_response"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("error").toString(), QStringLiteral("bot_only"));
  // Absence can only be checked for a limited time; 300 ms without a request is taken to mean that
  // it was not forwarded.
  EXPECT_FALSE(agent->take(QStringLiteral("bot_request"), 300));

  std::unique_ptr<RawWs> botAgent, bot;
  startSession(QStringLiteral("bot"), botAgent, bot);
  // With a cap of 3, requests 1 to 3 reach the agent and stay pending because it does not answer
  // yet, while 4 and 5 come back as too_many_pending.
  for (int i = 1; i <= 5; ++i) bot->sendJson({{"type", "bot_request"}, {"req_id", i}, {"op", "screenshot"}, {"payload", QJsonObject{}}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(botAgent->take(QStringLiteral("bot_request")));
  for (int i = 0; i < 2; ++i) {
    const auto r = bot->take(QStringLiteral("bot_response"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("error").toString(), QStringLiteral("too_many_pending"));
  }
  EXPECT_FALSE(botAgent->take(QStringLiteral("bot_request"), 300));

  // Only the screenshot answer may be big; once nothing is pending the cap is back.
  const QByteArray image(2 * kMiB, 'A');
  // Requests 1 to 3 are pending at this point, which is what lets a message of more than 2 MiB
  // through from the agent.
  botAgent->sendJson({{"type", "bot_response"}, {"req_id", 1}, {"ok", true}, {"content_type", "image/jpeg"},
                      {"image_base64", QString::fromLatin1(image)}, {"width", 1600}, {"height", 900}});
  const auto shot = bot->take(QStringLiteral("bot_response"));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->value("image_base64").toString().size(), image.size());
  // The answer to request 1 freed one place, so request 6 is forwarded and the pending set becomes
  // 2, 3 and 6.
  bot->sendJson({{"type", "bot_request"}, {"req_id", 6}, {"op", "click"}, {"payload", QJsonObject{}}});
  EXPECT_TRUE(botAgent->take(QStringLiteral("bot_request")));
  for (int id : {2, 3, 6}) botAgent->sendJson({{"type", "bot_response"}, {"req_id", id}, {"ok", true}});
  // Receiving all three answers proves that the server has cleared the pending set before the
  // large frame is announced. Sent earlier, that frame could still fall under the larger
  // allowance.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bot->take(QStringLiteral("bot_response")));
  // The size is that of the image accepted above, so the only difference is that no request is
  // waiting for an answer.
  botAgent->sendFrameHeader(2 * kMiB);
  EXPECT_TRUE(botAgent->waitClosed());
}

TEST(OpenInternet, OnlyTheAgentPageAndTheConsolePageGetIn) {
  ServerProcess server({"--allowed-origins", "http://127.0.0.1:1420"});
  // The console's origin contains the port of this server process, so it has to be built at run
  // time.
  const QByteArray console = "http://127.0.0.1:" + QByteArray::number(server.port());
  const struct {
    const char *label;
    QByteArray origin;
    int registration;  // HTTP status of the registration
    int upgrade;       // HTTP status of the WebSocket handshake
    bool agent;        // agent auth accepted
    bool technician;   // technician auth accepted
  } cases[] = {
      {"another web page", "https://evil.example", 403, 403, false, false},
      {"the agent's page", "app://velanto", 200, 101, true, false},
      {"the console", console, 403, 101, false, true},
      {"the development server", "http://127.0.0.1:1420", 200, 101, true, true},
      {"no browser at all", "", 200, 101, true, true},
      // The console's origin is this very host, not one that merely starts
      // or ends like it.
      {"a host that only starts like this one", console + ".evil.example", 403, 403, false, false},
      {"this host cut short", console.chopped(1), 403, 403, false, false},
      {"another scheme on this host", "ftp" + console.mid(4), 403, 403, false, false},
  };
  // Each row checks registration, handshake and both roles separately, because an origin may pass
  // one and fail another: the console gets 403 for registering but 101 for its socket.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QList<QByteArray> headers{"Content-Type: application/json"};
    if (!c.origin.isEmpty()) headers << "Origin: " + c.origin;
    const RawHttpResult reg = rawHttp(server.port(), "POST", "/api/v1/agent/register", "{}", headers);
    EXPECT_EQ(reg.status, c.registration);
    // For a row without an origin the searched text is just the header name, so the check demands
    // that the header be absent altogether.
    EXPECT_EQ(reg.head.contains("Access-Control-Allow-Origin: " + c.origin), c.registration == 200 && !c.origin.isEmpty());
    EXPECT_FALSE(reg.head.contains("Access-Control-Allow-Origin: *"));
    // A separate registration gives every row a valid secret, even where its own was refused. An
    // auth_error for the agent below then comes from the origin and not from bad credentials.
    const QJsonObject fresh = registerFrom(server, QStringLiteral("127.0.0.1"));

    RawWs agent(server.port(), QStringLiteral("127.0.0.1"), c.origin);
    EXPECT_EQ(agent.handshakeStatus(), c.upgrade);
    // A refused handshake leaves no WebSocket to authenticate on, so the role checks are skipped
    // for that row.
    if (c.upgrade != 101) continue;
    agent.sendJson({{"type", "auth"}, {"role", "agent"}, {"session_id", fresh.value("session_id")}, {"token", fresh.value("agent_secret")}});
    // take waits for the expected message type, so a value means that this very answer arrived.
    EXPECT_EQ(agent.take(c.agent ? QStringLiteral("auth_ok") : QStringLiteral("auth_error")).has_value(), true);
    RawWs tech(server.port(), QStringLiteral("127.0.0.1"), c.origin);
    tech.sendJson({{"type", "auth"}, {"role", "technician"}, {"token", ServerProcess::kTechToken}, {"name", "Ana"}});
    EXPECT_EQ(tech.take(c.technician ? QStringLiteral("auth_ok") : QStringLiteral("auth_error")).has_value(), true);
  }
}

TEST(OpenInternet, ARegistrationWhoseAnswerWasLostHoldsNoPlace) {
  // Clients that half-close right after their request may lose the answer:
  // each registration is either answered or dropped, never held unseen.
  ServerProcess server({"--connection-rate-per-address", "1000"});
  int answered = 0;
  const int tries = 60;
  std::vector<std::unique_ptr<QTcpSocket>> clients;
  for (int i = 0; i < tries; ++i) {
    auto c = connectFrom(server.port(), QStringLiteral("127.0.0.%1").arg(20 + i % 30));
    c->write("POST /api/v1/agent/register HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    // The request must leave Qt's write buffer before the raw shutdown below, since nothing more
    // can be sent on the socket after SHUT_WR.
    c->flush();
    ::shutdown(static_cast<int>(c->socketDescriptor()), SHUT_WR);
    clients.push_back(std::move(c));
  }
  for (auto &c : clients) {
    QByteArray in;
    waitUntil([&] {
      in += c->readAll();
      return c->state() != QAbstractSocket::ConnectedState;
    }, 3000);
    in += c->readAll();
    // The bool adds 1 for a 200 and 0 otherwise, so this is the clients' own count, independent of
    // the server's log.
    answered += in.startsWith("HTTP/1.1 200");
  }
  // A fixed pause gives the server time to log the last dropped sessions before they are counted.
  waitUntil([] { return false; }, 300);
  const int created = server.countLog(QStringLiteral("session_created"));
  const int dropped = server.countLog(QStringLiteral("session_ended"), QStringLiteral("reason"),
                                      QStringLiteral("registration_undelivered"));
  // How many answers get lost depends on timing, so the split is printed and only the balance is
  // asserted.
  std::printf("[ figure ] %d half-closed registrations: %d answered, %d dropped\n", tries, answered, dropped);
  // Server and clients must agree: with 60 created and 15 dropped, for instance, exactly 45
  // clients must have seen a 200. A larger difference would mean a session held for a client that
  // got no answer.
  EXPECT_EQ(created - dropped, answered);
}

TEST(OpenInternet, QtsOwnWarningsGoThroughTheJsonLog) {
  ServerProcess server;
  for (int i = 0; i < 5; ++i) {
    auto c = connectFrom(server.port(), QStringLiteral("127.0.0.2"));
    // A handshake with bytes after its head, which Qt itself warns about.
    c->write("GET /ws/signaling HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nGARBAGE\r\n\r\n");
    // The result is ignored on purpose, as the test is about the log and does not require the
    // server to close this connection.
    waitUntil([&] { return c->state() != QAbstractSocket::ConnectedState; }, 1000);
  }
  EXPECT_EQ(supportPairFails(server, QStringLiteral("127.0.0.3")), QString());
  // The raw bytes are split here so that a line that is not JSON stays visible to the check.
  const QByteArray all = server.rawLog();
  for (const QByteArray &line : all.split('\n')) {
    // The newline at the end of the log leaves an empty last piece after the split.
    if (line.isEmpty()) continue;
    // A line that does not parse gives a null document, for which isObject is false, so plain text
    // fails here.
    EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.toStdString();
  }
}

TEST(OpenInternet, HealthAnswersWithoutSecretsAndLogsKeepThemOut) {
  ServerProcess server;
  const RawHttpResult health = rawHttp(server.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(QJsonDocument::fromJson(health.body).object().value("status").toString(), QStringLiteral("ok"));

  const QJsonObject reg = registerFrom(server, QStringLiteral("127.0.0.1"));
  auto agent = agentFor(server, reg, QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(agent->take(QStringLiteral("auth_ok")));
  auto tech = partyFor(server, QStringLiteral("technician"), QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(tech->take(QStringLiteral("auth_ok")));
  RawWs wrong(server.port());
  wrong.sendJson({{"type", "auth"}, {"role", "technician"}, {"token", "not-the-token-0123456789"}, {"name", "X"}});
  ASSERT_TRUE(wrong.take(QStringLiteral("auth_error")));
  tech->sendJson({{"type", "join"}, {"code", reg.value("code")}});
  ASSERT_TRUE(agent->take(QStringLiteral("consent_request")));
  agent->sendJson({{"type", "consent_decision"}, {"session_id", reg.value("session_id")}, {"accepted", true},
                   {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}, {"x", "secret-key-material"}}}});
  ASSERT_TRUE(tech->take(QStringLiteral("consent_decision")));
  tech->sendJson({{"type", "end_session"}});
  ASSERT_TRUE(agent->take(QStringLiteral("session_ended")));

  // The server is a separate process and its log may lag behind its messages, so the test waits
  // for the last event before searching.
  waitUntil([&] { return server.countLog(QStringLiteral("session_ended")) > 0; });
  QByteArray all;
  for (const QJsonObject &line : server.log()) all += QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n";
  // The list covers credentials, key material and the display name. The refused token is searched
  // by its beginning, so a log that cut it short after that part would be caught too.
  for (const QString &secret : {reg.value("code").toString(), reg.value("agent_secret").toString(),
                                reg.value("session_id").toString(), QStringLiteral("secret-key-material"),
                                QString::fromLatin1(ServerProcess::kTechToken), QStringLiteral("not-the-token"),
                                QStringLiteral("Ana")}) {
    EXPECT_FALSE(all.contains(secret.toUtf8())) << secret.toStdString();
  }
  // Finding these events shows that the search above ran over a log of the whole session and did
  // not pass merely because little was written.
  for (const char *event : {"start", "listen", "session_created", "session_joined", "session_consented", "session_ended",
                            "auth_failure"}) {
    EXPECT_GT(server.countLog(QString::fromLatin1(event)), 0) << event;
  }
  // Takes the first session_ended entry. If there is none, the empty object makes the two checks
  // below fail in the ordinary way.
  const QJsonObject ended = [&] {
    for (const QJsonObject &line : server.log()) {
      if (line.value("event").toString() == QLatin1String("session_ended")) return line;
    }
    return QJsonObject{};
  }();
  // The technician sent end_session, and the logged reason has to name that side.
  EXPECT_EQ(ended.value("reason").toString(), QStringLiteral("technician_end"));
  // QJsonValue reports JSON numbers as doubles, so this asks for a number, not for a fraction.
  EXPECT_TRUE(ended.value("duration_ms").isDouble());
}

}  // namespace
}  // namespace velanto::server::testing
