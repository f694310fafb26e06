// The signaling relay against real WebSocket clients on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>

#include "test_client.h"

namespace velanto::server::testing {
namespace {

QString str(const std::optional<QJsonObject> &m, const char *key) {
  return m ? m->value(QString::fromLatin1(key)).toString() : QStringLiteral("<none>");
}

// Mostly extra text for failed checks. The isolation test also searches this text for session ids,
// so it has to cover the whole log, not just the messages still unread.
std::string dump(const QList<QJsonObject> &log) {
  QJsonArray a;
  for (const auto &m : log) a.append(m);
  return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

TEST(Auth, AgentWithItsSecretGetsIceServers) {
  const QJsonArray ice{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}};
  ServerHarness h([&](ServerSettings &s) { s.iceServers = ice; });
  const Registration reg = h.registerAgent();
  WsClient c(h.port());
  c.send({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.sessionId}, {"token", reg.secret}});
  const auto ok = c.take(QStringLiteral("auth_ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("ice_servers").toArray(), ice);
}

// Every row gets its own socket on the same server. The session behind `reg` is real and has no
// agent connected, so the agent rows fail on the credentials and not on an occupied place.
TEST(Auth, RefusesWrongCredentialsWithASpanishMessage) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  const Registration other = h.registerAgent();
  // Rows hold just the fields that matter to the case; "type" is added in the loop. The two token
  // rows swap the bot's and the technician's valid tokens, which pins each token to its role.
  const struct {
    const char *label;
    QJsonObject auth;
  } cases[] = {
      {"agent, wrong secret", {{"role", "agent"}, {"session_id", reg.sessionId}, {"token", reg.secret + "x"}}},
      {"agent, another session's secret", {{"role", "agent"}, {"session_id", reg.sessionId}, {"token", other.secret}}},
      {"agent, unknown session", {{"role", "agent"}, {"session_id", "nope"}, {"token", reg.secret}}},
      {"agent, no token", {{"role", "agent"}, {"session_id", reg.sessionId}}},
      {"technician, wrong token", {{"role", "technician"}, {"token", "wrong-token-0123456789"}, {"name", "Ana"}}},
      {"technician, bot token", {{"role", "technician"}, {"token", ServerHarness::kBotToken}, {"name", "Ana"}}},
      {"bot, technician token", {{"role", "bot"}, {"token", ServerHarness::kTechToken}, {"name", "B"}}},
      {"technician, no name", {{"role", "technician"}, {"token", ServerHarness::kTechToken}, {"name", "  "}}},
      {"unknown role", {{"role", "admin"}, {"token", ServerHarness::kTechToken}, {"name", "Ana"}}},
  };
  for (const auto &c : cases) {
    WsClient ws(h.port());
    QJsonObject msg = c.auth;
    msg.insert("type", "auth");
    ws.send(msg);
    const auto err = ws.take(QStringLiteral("auth_error"));
    // ASSERT leaves the whole test, so the rows after a failing one do not run; the label and the
    // log tell which one it was.
    ASSERT_TRUE(err) << c.label << " " << dump(ws.log());
    EXPECT_FALSE(err->value("message").toString().isEmpty()) << c.label;
    // Looks at what has already arrived without waiting. It comes after the auth_error, so an
    // auth_ok sent ahead of the refusal would show here.
    EXPECT_FALSE(ws.anyReceived(QStringLiteral("auth_ok"))) << c.label;
  }
}

// Two rules: a session that has an agent connected refuses a second one, and a socket that has not
// authenticated cannot act.
TEST(Auth, OneAgentSocketPerSessionAndNothingBeforeAuth) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  // Has to stay in scope to the end: the client's destructor aborts the socket, which would free
  // the agent's place.
  auto first = h.agent(reg);
  WsClient second(h.port());
  // These are the very credentials that just worked for `first`, so the open socket is the one
  // thing left to refuse them for.
  second.send({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.sessionId}, {"token", reg.secret}});
  EXPECT_TRUE(second.take(QStringLiteral("auth_error")));

  WsClient anon(h.port());
  // The code is valid and its agent is online, so this join would reach the person if
  // authentication were not checked first.
  anon.send({{"type", "join"}, {"code", reg.code}});
  EXPECT_TRUE(anon.take(QStringLiteral("error")));
  EXPECT_FALSE(first->anyReceived(QStringLiteral("consent_request")));
}

TEST(Auth, SocketsThatNeverAuthenticateAreClosed) {
  // 200 ms of real time: the harness clock stands still here, since nothing advances it.
  ServerHarness h([](ServerSettings &s) { s.authTimeoutMs = 200; });
  const Registration reg = h.registerAgent();
  // Connected before the idle socket, so once that one has been closed this one is past the same
  // 200 ms too. Still being open shows that authenticating lifts the limit.
  auto agent = h.agent(reg);
  WsClient idle(h.port());
  // Without this, a connection that never came up would count as one the server closed.
  ASSERT_TRUE(idle.isOpen());
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_TRUE(agent->isOpen());
}

TEST(Auth, SocketsOnOtherPathsAreClosed) {
  ServerHarness h;
  WsClient c(h.port(), QStringLiteral("/ws/other"));
  EXPECT_TRUE(c.waitClosed());
}

TEST(Join, CodeInAnyCaseWithHyphenAsksTheAgentForConsent) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana Pérez"));
  // A code such as ABCD2345 is typed as abcd-2345: the server has to fold the case and drop the
  // hyphen before looking it up.
  const QString typed = reg.code.left(4).toLower() + QStringLiteral("-") + reg.code.mid(4).toLower();
  tech->send({{"type", "join"}, {"code", typed}});
  const auto joined = tech->take(QStringLiteral("join_ok"));
  ASSERT_TRUE(joined) << dump(tech->log());
  EXPECT_EQ(str(joined, "session_id"), reg.sessionId);
  const auto ask = agent->take(QStringLiteral("consent_request"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(str(ask, "session_id"), reg.sessionId);
  EXPECT_EQ(str(ask, "actor_type"), QStringLiteral("technician"));
  // The accent also checks that names survive the trip through UTF-8 and JSON in both directions.
  EXPECT_EQ(str(ask, "actor_name"), QStringLiteral("Ana Pérez"));

  auto bot = h.party(QStringLiteral("bot"), QStringLiteral("Asistente"));
  // The bot needs a fresh registration because the first code was spent by the technician's join.
  const Registration reg2 = h.registerAgent();
  auto agent2 = h.agent(reg2);
  bot->send({{"type", "join"}, {"code", reg2.code}});
  ASSERT_TRUE(bot->take(QStringLiteral("join_ok")));
  EXPECT_EQ(str(agent2->take(QStringLiteral("consent_request")), "actor_type"), QStringLiteral("bot"));
}

TEST(Join, RefusesExpiredUsedDeniedUnknownAndOfflineCodes) {
  // All the refusals below come from one address and mostly from one connection. Both limits are
  // raised to 100 so that none of them turns into rate_limited and hides the reason under test.
  ServerHarness h([](ServerSettings &s) {
    s.codeTtlMs = 60 * 1000;
    s.maxCodeAttemptsPerConnection = 100;
    s.maxFailuresPerAddress = 100;
  });
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  auto refusal = [&](const QString &code) {
    tech->send({{"type", "join"}, {"code", code}});
    return str(tech->take(QStringLiteral("join_error")), "reason");
  };

  // Used: a second technician after the first joined.
  const Registration used = h.registerAgent();
  auto usedAgent = h.agent(used);
  auto first = h.party(QStringLiteral("technician"), QStringLiteral("Primero"));
  // Joining alone spends the code: the person on the agent's side has not answered when the second
  // technician tries.
  first->send({{"type", "join"}, {"code", used.code}});
  ASSERT_TRUE(first->take(QStringLiteral("join_ok")));
  EXPECT_EQ(refusal(used.code), QStringLiteral("code_used"));

  // Denied: the person pressed Deny; the code stays spent.
  const Registration denied = h.registerAgent();
  auto deniedAgent = h.agent(denied);
  auto asker = h.party(QStringLiteral("bot"), QStringLiteral("Bot"));
  asker->send({{"type", "join"}, {"code", denied.code}});
  ASSERT_TRUE(deniedAgent->take(QStringLiteral("consent_request")));
  deniedAgent->send({{"type", "consent_decision"}, {"session_id", denied.sessionId}, {"accepted", false}});
  const auto decision = asker->take(QStringLiteral("consent_decision"));
  ASSERT_TRUE(decision);
  // The default of true makes a missing "accepted" field fail the check instead of passing as a
  // denial.
  EXPECT_FALSE(decision->value("accepted").toBool(true));
  EXPECT_EQ(refusal(denied.code), QStringLiteral("code_used"));

  // Offline: registered but the agent never opened its socket.
  const Registration offline = h.registerAgent();
  EXPECT_EQ(refusal(offline.code), QStringLiteral("agent_offline"));

  // A code of the right shape that matches no session and one that is too short get different
  // reasons.
  EXPECT_EQ(refusal(QStringLiteral("ZZZZ-ZZZZ")), QStringLiteral("code_not_found"));
  EXPECT_EQ(refusal(QStringLiteral("ABC")), QStringLiteral("code_invalid"));

  // Expired: the code's lifetime passed while its agent waited.
  const Registration expiring = h.registerAgent();
  auto expiringAgent = h.agent(expiring);
  // Exactly the lifetime: a code issued at t with 60000 ms is refused at t + 60000, so the last
  // usable moment is one millisecond earlier. The clock has not moved before this, so every code
  // in the test was issued at the same reading.
  h.advanceClock(60 * 1000);
  EXPECT_EQ(refusal(expiring.code), QStringLiteral("code_expired"));
  EXPECT_FALSE(expiringAgent->anyReceived(QStringLiteral("consent_request")));

  // A late agent cannot authenticate on an expired registration either.
  WsClient late(h.port());
  // The secret is the right one and no other agent holds the session, so the expired registration
  // is what gets it refused.
  late.send({{"type", "auth"}, {"role", "agent"}, {"session_id", offline.sessionId}, {"token", offline.secret}});
  EXPECT_TRUE(late.take(QStringLiteral("auth_error")));
}

TEST(Join, WrongCodesAreLimitedPerConnectionAndJudgedInTurnPerAddress) {
  // The two limits are chosen to be met in turn: three failures use up the first connection, and a
  // fourth, from a second connection, uses up the address.
  ServerHarness h([](ServerSettings &s) {
    s.maxCodeAttemptsPerConnection = 3;
    s.maxFailuresPerAddress = 4;
    s.failureWindowMs = 60 * 1000;
  });
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  // Whichever answer comes, as soon as it comes.
  auto join = [&](WsClient &c, const QString &code) {
    // Counts in the log, which keeps messages after they are taken, so the number only grows and
    // one more than before means this join was answered. Counting the inbox would go wrong as soon
    // as an earlier answer had been read.
    const auto answers = [&c] {
      return std::count_if(c.log().begin(), c.log().end(), [](const QJsonObject &m) {
        const QString type = m.value(QStringLiteral("type")).toString();
        return type == QStringLiteral("join_ok") || type == QStringLiteral("join_error");
      });
    };
    const auto before = answers();
    c.send({{"type", "join"}, {"code", code}});
    waitUntil([&] { return answers() > before; });
    if (c.take(QStringLiteral("join_ok"), 0)) return QStringLiteral("ok");
    return str(c.take(QStringLiteral("join_error"), 0), "reason");
  };

  auto first = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  // Tries ZZZZZZZ2, ZZZZZZZ3 and ZZZZZZZ4: three failures, all that this connection may have, and
  // three of the address's four.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(join(*first, QStringLiteral("ZZZZZZZ%1").arg(i + 2)), QStringLiteral("code_not_found"));
  // The fourth try on this connection is refused even with the right code.
  EXPECT_EQ(join(*first, reg.code), QStringLiteral("rate_limited"));

  // The address spends the last of its free failures; from then on its
  // attempts are judged one at a time, each after its turn: the right code
  // too, and a try sent meanwhile on the same connection is not looked at.
  auto second = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  // A new connection starts its own count, but the address carries on from three, so this is
  // failure number four. It is still answered with the plain reason.
  EXPECT_EQ(join(*second, QStringLiteral("YYYYYYY2")), QStringLiteral("code_not_found"));
  // The three joins go out back to back, without waiting for answers, so that the last one arrives
  // while the right code is still waiting for its turn.
  second->send({{"type", "join"}, {"code", "YYYYYYY3"}});
  second->send({{"type", "join"}, {"code", reg.code}});
  second->send({{"type", "join"}, {"code", "YYYYYYY4"}});
  // This answers YYYYYYY3, which is judged before the right code.
  EXPECT_EQ(str(second->take(QStringLiteral("join_error")), "reason"), QStringLiteral("code_not_found"));
  // This answers YYYYYYY4. It overtakes the right code, which is still waiting: a try sent during
  // the wait is turned away at once and does not join a queue.
  EXPECT_EQ(str(second->take(QStringLiteral("join_error")), "reason"), QStringLiteral("rate_limited")) << dump(second->log());
  // Depends on being checked now: the person has not been asked yet, which shows that the right
  // code was held back and not judged on arrival.
  EXPECT_FALSE(agent->anyReceived(QStringLiteral("consent_request")));

  // Nobody is locked out: the right code gets through on its turn.
  EXPECT_TRUE(second->take(QStringLiteral("join_ok")));
  EXPECT_TRUE(agent->take(QStringLiteral("consent_request")));
}

// Early messages are marked "early" and permitted ones "late", so the content tells whether
// something relayed was sent before the person agreed.
TEST(Relay, NothingCrossesBeforeConsent) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  tech->send({{"type", "join"}, {"code", reg.code}});
  ASSERT_TRUE(agent->take(QStringLiteral("consent_request")));

  // Both sides try everything while the person has not answered yet.
  agent->send({{"type", "webrtc_offer"}, {"session_id", reg.sessionId}, {"sdp", "early-offer"}});
  agent->send({{"type", "webrtc_ice"}, {"session_id", reg.sessionId}, {"candidate", QJsonObject{{"candidate", "early"}}}});
  agent->send({{"type", "agent_status"}, {"session_id", reg.sessionId}, {"uac_active", true}});
  tech->send({{"type", "webrtc_answer"}, {"sdp", "early-answer"}});
  tech->send({{"type", "e2ee_key"}, {"public_key_jwk", QJsonObject{{"kty", "early"}}}});
  tech->send({{"type", "webrtc_ice"}, {"candidate", QJsonObject{{"candidate", "early"}}}});
  tech->send({{"type", "bot_request"}, {"req_id", 1}, {"op", "screenshot"}});
  const auto refused = tech->take(QStringLiteral("bot_response"));
  ASSERT_TRUE(refused);  // also proves the server has read all of the above
  // The request is refused for the sender's role: this party joined as a technician, and
  // bot_request belongs to bots.
  EXPECT_EQ(str(refused, "error"), QStringLiteral("bot_only"));

  agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true},
               {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}}}});
  // Sent right behind the decision without waiting for it to reach the technician; the order
  // within the agent's socket is enough for the server to see consent first.
  agent->send({{"type", "webrtc_offer"}, {"session_id", reg.sessionId}, {"sdp", "late-offer"}});
  tech->send({{"type", "e2ee_key"}, {"public_key_jwk", QJsonObject{{"kty", "late"}}}});

  // Each socket is ordered: anything relayed early would come before these.
  const auto offer = tech->take(QStringLiteral("webrtc_offer"));
  // take returns the oldest match, so an early offer that had slipped through would be the one
  // compared here.
  EXPECT_EQ(str(offer, "sdp"), QStringLiteral("late-offer")) << dump(tech->log());
  const auto key = agent->take(QStringLiteral("e2ee_key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->value("public_key_jwk").toObject().value("kty").toString(), QStringLiteral("late"));
  // None of these types was sent again after consent, so a single one in either log is a leak.
  // Both sockets are checked, which also catches a message echoed back to its sender. Offers and
  // keys are left out because their late versions are meant to arrive.
  for (const char *t : {"webrtc_ice", "agent_status", "webrtc_answer", "bot_request"}) {
    EXPECT_FALSE(tech->anyReceived(QString::fromLatin1(t))) << t;
    EXPECT_FALSE(agent->anyReceived(QString::fromLatin1(t))) << t;
  }
}

// Two sessions run side by side on one server, and every payload with text in it carries its
// session's id, so a message delivered to the wrong session gives itself away.
TEST(Relay, AfterConsentEachMessageReachesOnlyTheOtherPartyOfItsSession) {
  ServerHarness h;
  auto a = h.activeSession(QStringLiteral("technician"), QStringLiteral("Ana"));
  auto b = h.activeSession(QStringLiteral("technician"), QStringLiteral("Beto"));

  // Both sessions send everything before anything is read, so the server handles their traffic
  // mixed together and not one session after the other.
  for (auto *s : {&a, &b}) {
    const QString tag = s->reg.sessionId;
    s->agent->send({{"type", "webrtc_offer"}, {"session_id", tag}, {"sdp", "offer-" + tag}});
    s->agent->send({{"type", "webrtc_ice"}, {"session_id", tag}, {"candidate", QJsonObject{{"candidate", "a-" + tag}}}});
    s->agent->send({{"type", "agent_status"}, {"session_id", tag}, {"uac_active", true}});
    // The party's messages name no session. The server has to know it from the socket's join, and
    // the session_id expected on the relayed key below is one that the server filled in.
    s->party->send({{"type", "webrtc_answer"}, {"sdp", "answer-" + tag}});
    s->party->send({{"type", "webrtc_ice"}, {"candidate", QJsonObject{{"candidate", "t-" + tag}}}});
    s->party->send({{"type", "e2ee_key"}, {"public_key_jwk", QJsonObject{{"kid", tag}}}});
  }
  for (auto *s : {&a, &b}) {
    const QString tag = s->reg.sessionId;
    const auto offer = s->party->take(QStringLiteral("webrtc_offer"));
    EXPECT_EQ(str(offer, "sdp"), "offer-" + tag);
    EXPECT_EQ(str(offer, "session_id"), tag);
    // The outer "candidate" is the relayed object and the inner one its text. Agent candidates
    // start with "a-" and technician ones with "t-", so one returned to its sender would not
    // match.
    EXPECT_EQ(s->party->take(QStringLiteral("webrtc_ice"))->value("candidate").toObject().value("candidate").toString(), "a-" + tag);
    const auto status = s->party->take(QStringLiteral("agent_status"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->value("uac_active").toBool());
    EXPECT_EQ(str(s->agent->take(QStringLiteral("webrtc_answer")), "sdp"), "answer-" + tag);
    EXPECT_EQ(s->agent->take(QStringLiteral("webrtc_ice"))->value("candidate").toObject().value("candidate").toString(), "t-" + tag);
    const auto key = s->agent->take(QStringLiteral("e2ee_key"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->value("public_key_jwk").toObject().value("kid").toString(), tag);
    EXPECT_EQ(str(key, "session_id"), tag);
  }
  // Nothing of one session shows up on the other's sockets.
  const std::string aTag = a.reg.sessionId.toStdString(), bTag = b.reg.sessionId.toStdString();
  // Searches the full logs, so the join and consent messages from setting up the sessions are
  // covered as well as the relayed ones.
  for (auto *c : {b.agent.get(), b.party.get()}) EXPECT_EQ(dump(c->log()).find(aTag), std::string::npos) << dump(c->log());
  for (auto *c : {a.agent.get(), a.party.get()}) EXPECT_EQ(dump(c->log()).find(bTag), std::string::npos) << dump(c->log());
}

TEST(Relay, ConsentCarriesTheAgentKeyToTheTechnician) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  tech->send({{"type", "join"}, {"code", reg.code}});
  ASSERT_TRUE(agent->take(QStringLiteral("consent_request")));
  // Holds a boolean and an empty array besides the strings. Comparing the whole object below
  // requires the server to pass the key on unchanged, without dropping members it does not use.
  const QJsonObject jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", "xx"}, {"y", "yy"}, {"ext", true}, {"key_ops", QJsonArray{}}};
  agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true}, {"e2ee_public_key_jwk", jwk}});
  const auto decision = tech->take(QStringLiteral("consent_decision"));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->value("accepted").toBool());
  EXPECT_EQ(decision->value("e2ee_public_key_jwk").toObject(), jwk);
}

TEST(Relay, BotRequestsAndAnswersArePairedByReqId) {
  ServerHarness h;
  auto s = h.activeSession(QStringLiteral("bot"), QStringLiteral("Asistente"));
  // One id is a number and the other a string: the server must hand each back as it came, since
  // the bot matches its answers by it.
  s.party->send({{"type", "bot_request"}, {"req_id", 7}, {"op", "click"}, {"payload", QJsonObject{{"x", 10}, {"y", 20}}}});
  s.party->send({{"type", "bot_request"}, {"req_id", "seven"}, {"op", "type"}, {"payload", QJsonObject{{"text", "hola"}}}});
  s.party->send({{"type", "bot_request"}, {"req_id", 7}, {"op", "keys"}});  // already in flight
  s.party->send({{"type", "bot_request"}, {"op", "keys"}});                 // nothing to pair an answer with
  // Taken in the order sent. Had the repeated 7 been forwarded ahead of "seven", it would turn up
  // as r2.
  const auto r1 = s.agent->take(QStringLiteral("bot_request"));
  const auto r2 = s.agent->take(QStringLiteral("bot_request"));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->value("req_id").toInt(), 7);
  EXPECT_EQ(r1->value("payload").toObject().value("y").toInt(), 20);
  EXPECT_EQ(str(r2, "req_id"), QStringLiteral("seven"));
  // Both errors come from the server itself, as the agent has not answered anything yet.
  EXPECT_EQ(str(s.party->take(QStringLiteral("bot_response")), "error"), QStringLiteral("req_id_in_use"));
  EXPECT_EQ(str(s.party->take(QStringLiteral("bot_response")), "error"), QStringLiteral("req_id_required"));

  // Answered out of order; an answer nobody asked for goes nowhere.
  s.agent->send({{"type", "bot_response"}, {"req_id", 99}, {"ok", true}});
  s.agent->send({{"type", "bot_response"}, {"req_id", "seven"}, {"ok", true}});
  s.agent->send({{"type", "bot_response"}, {"req_id", 7}, {"ok", false}, {"error", "execution_failed"}});
  // Had the answer for 99 been relayed it would be first in line and be taken here, and its
  // numeric id would read as "" instead of "seven".
  const auto a1 = s.party->take(QStringLiteral("bot_response"));
  const auto a2 = s.party->take(QStringLiteral("bot_response"));
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(str(a1, "req_id"), QStringLiteral("seven"));
  EXPECT_TRUE(a1->value("ok").toBool());
  EXPECT_EQ(a2->value("req_id").toInt(), 7);
  EXPECT_EQ(str(a2, "error"), QStringLiteral("execution_failed"));
  // A second answer to the same request is not delivered twice.
  s.agent->send({{"type", "bot_response"}, {"req_id", 7}, {"ok", true}});
  // Acts as a marker: it follows the repeated answer on the same socket, so once the bot has the
  // status, the server has already dealt with the repeat.
  s.agent->send({{"type", "agent_status"}, {"session_id", s.reg.sessionId}, {"uac_active", false}});
  ASSERT_TRUE(s.party->take(QStringLiteral("agent_status")));
  // Uses take and not anyReceived because the log still holds the earlier, legitimate answers; the
  // inbox has none left.
  EXPECT_FALSE(s.party->take(QStringLiteral("bot_response"), 0));
}

// One way for a session to end: how to set up the server, what to do to an active session, and the
// session_ended message expected from it.
struct EndCase {
  const char *label;
  // May be empty, written {} in the rows; the harness then keeps its defaults.
  std::function<void(ServerSettings &)> settings;
  std::function<void(ServerHarness &, ServerHarness::Active &)> act;
  const char *endedBy;
  const char *reason;
  // False on either side means that nothing is checked there, not that the side must stay silent.
  // It is false for a side that closed its own socket and could not read the message.
  bool agentTold;
  bool partyTold;
  // Comes last with a default so that only the bot row has to name a role.
  const char *role = "technician";
};

TEST(End, EveryEndCarriesWhoEndedItAndWhy) {
  // The idle row moves the harness clock by its full 60 s. The maximum duration row does nothing
  // and moves no clock, so it is 150 ms of real time that end it.
  const EndCase cases[] = {
      {"agent cut", {}, [](auto &, auto &s) { s.agent->send({{"type", "end_session"}, {"session_id", s.reg.sessionId}, {"reason", "client_cut"}}); },
       "agent", "client_cut", true, true},
      {"technician end", {}, [](auto &, auto &s) { s.party->send({{"type", "end_session"}}); }, "technician", "technician_end", true, true},
      {"bot end", {}, [](auto &, auto &s) { s.party->send({{"type", "end_session"}}); }, "bot", "bot_end", true, true, "bot"},
      {"idle limit", [](ServerSettings &st) { st.idleTimeoutMs = 60 * 1000; }, [](auto &h, auto &) { h.advanceClock(60 * 1000); },
       "server", "idle_timeout", true, true},
      {"maximum duration", [](ServerSettings &st) { st.maxDurationMs = 150; }, [](auto &, auto &) {}, "server", "max_duration", true, true},
      {"technician gone", {}, [](auto &, auto &s) { s.party->close(); }, "technician", "peer_disconnected", true, false},
      {"agent gone", {}, [](auto &, auto &s) { s.agent->close(); }, "agent", "agent_disconnected", false, true},
      {"permission lost", {},
       [](auto &, auto &s) { s.agent->send({{"type", "agent_status"}, {"session_id", s.reg.sessionId}, {"permissions_revoked", true}}); },
       "agent", "permissions_revoked", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ServerHarness h(c.settings);
    auto s = h.activeSession(QString::fromLatin1(c.role), QStringLiteral("Ana"));
    c.act(h, s);
    for (auto [client, told] : {std::pair{s.agent.get(), c.agentTold}, std::pair{s.party.get(), c.partyTold}}) {
      if (!told) continue;
      const auto ended = client->take(QStringLiteral("session_ended"));
      ASSERT_TRUE(ended) << dump(client->log());
      EXPECT_EQ(str(ended, "ended_by"), QString::fromLatin1(c.endedBy));
      EXPECT_EQ(str(ended, "reason"), QString::fromLatin1(c.reason));
      EXPECT_EQ(str(ended, "session_id"), s.reg.sessionId);
    }
    // After the end nothing is relayed any more, and the code stays spent.
    if (s.agent->isOpen() && s.party->isOpen()) {
      s.agent->send({{"type", "webrtc_offer"}, {"session_id", s.reg.sessionId}, {"sdp", "after-end"}});
      s.party->send({{"type", "bot_request"}, {"req_id", 1}, {"op", "screenshot"}});
      // Which answer comes depends on the row: the request may be refused as a plain error or as a
      // bot_response. Waiting for either also gives a relayed offer time to show up before the
      // next check.
      EXPECT_TRUE(s.party->take(QStringLiteral("error")) || s.party->take(QStringLiteral("bot_response")));
      EXPECT_FALSE(s.party->anyReceived(QStringLiteral("webrtc_offer")));
    }
    auto other = h.party(QStringLiteral("technician"), QStringLiteral("Otro"));
    // Runs for every row, also where the agent has gone: the answer is code_used and not
    // agent_offline, so a spent code is recognised before the agent's presence matters.
    other->send({{"type", "join"}, {"code", s.reg.code}});
    EXPECT_EQ(str(other->take(QStringLiteral("join_error")), "reason"), QStringLiteral("code_used"));
  }
}

TEST(End, ActivityKeepsTheIdleLimitAwayUntilItStops) {
  ServerHarness h([](ServerSettings &s) {
    // The test covers 100 s of clock time. The one-hour maximum keeps the other limit out of it,
    // so an end can only come from idleness.
    s.idleTimeoutMs = 60 * 1000;
    s.maxDurationMs = 60 * 60 * 1000;
  });
  // Both sessions start at the same clock reading, so the activity message is the one difference
  // between them.
  auto kept = h.activeSession();
  auto quiet = h.activeSession();
  // An answer on the same socket: whatever was sent before it has been handled.
  auto roundTrip = [](WsClient &c) {
    // Returns nothing because ASSERT needs a void function; a failure leaves this lambda, not the
    // test.
    c.send({{"type", "audit_query"}});
    ASSERT_TRUE(c.take(QStringLiteral("audit_entries")));
  };
  h.advanceClock(40 * 1000);
  kept.party->send({{"type", "activity"}});
  // The activity must be handled while the clock still reads 40 s. Without this wait the clock
  // could move first and the activity would count from 80 s, which would put off the end expected
  // at 100 s.
  roundTrip(*kept.party);
  // 80 s in: the quiet session is past the limit, the other 40 s from its
  // last activity. Both are judged by the same pass, and the agent hears an
  // end before anything it is sent after it.
  h.advanceClock(40 * 1000);
  // The 10 s are real time for the server to notice that the clock has moved.
  const auto ended = quiet.agent->take(QStringLiteral("session_ended"), 10000);
  ASSERT_TRUE(ended) << dump(quiet.agent->log());
  EXPECT_EQ(str(ended, "reason"), QStringLiteral("idle_timeout"));
  // Brings in whatever the server sent this socket before its answer, so the missing session_ended
  // below means something.
  roundTrip(*kept.party);
  EXPECT_FALSE(kept.party->anyReceived(QStringLiteral("session_ended")));
  EXPECT_FALSE(kept.agent->anyReceived(QStringLiteral("session_ended")));
  // Then nothing more: the limit after the last activity ends it.
  h.advanceClock(20 * 1000);
  // At 100 s the last activity, at 40 s, is exactly 60 s old. The audit_query sent at 80 s has not
  // pushed the limit back, so such queries do not count as activity.
  const auto idle = kept.agent->take(QStringLiteral("session_ended"), 10000);
  ASSERT_TRUE(idle) << dump(kept.agent->log());
  EXPECT_EQ(str(idle, "reason"), QStringLiteral("idle_timeout"));
  EXPECT_EQ(str(kept.party->take(QStringLiteral("session_ended")), "reason"), QStringLiteral("idle_timeout"));
}

TEST(End, AnUnansweredRequestEndsOnceTheCodeAndTheConsentWaitHaveRunOut) {
  ServerHarness h([](ServerSettings &s) {
    // The code lasts 60 s and the wait for the person 120 s, both running from about the same
    // reading. At 90 s only the code has run out; at 121 s both have.
    s.codeTtlMs = 60 * 1000;
    s.consentTimeoutMs = 120 * 1000;
  });
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  tech->send({{"type", "join"}, {"code", reg.code}});
  ASSERT_TRUE(agent->take(QStringLiteral("consent_request")));
  // Past the code's life but within the wait for the person: still asking.
  h.advanceClock(90 * 1000);
  // Proving that nothing comes takes real waiting: 1.5 s for the server to act on the moved clock
  // if it were going to.
  EXPECT_FALSE(agent->take(QStringLiteral("session_ended"), 1500));
  h.advanceClock(31 * 1000);
  const auto ended = agent->take(QStringLiteral("session_ended"), 3000);
  ASSERT_TRUE(ended) << dump(agent->log());
  EXPECT_EQ(str(ended, "reason"), QStringLiteral("consent_timeout"));
  EXPECT_EQ(str(tech->take(QStringLiteral("session_ended")), "reason"), QStringLiteral("consent_timeout"));
  // Its place is freed, and with it the agent's connection.
  EXPECT_TRUE(agent->waitClosed());
  // Read directly from the server object, after the agent's socket has closed, so the clean-up has
  // had its chance to run.
  EXPECT_EQ(h.server().sessionCount(), 0);
}

// The technician authenticates once and keeps the socket: ending a session releases it for the
// next code without a new login.
TEST(End, TechnicianMayJoinAnotherCodeAfterAnEnd) {
  ServerHarness h;
  auto s = h.activeSession();
  s.party->send({{"type", "end_session"}});
  ASSERT_TRUE(s.party->take(QStringLiteral("session_ended")));
  const Registration next = h.registerAgent();
  auto agent = h.agent(next);
  s.party->send({{"type", "join"}, {"code", next.code}});
  EXPECT_TRUE(s.party->take(QStringLiteral("join_ok")));
  EXPECT_TRUE(agent->take(QStringLiteral("consent_request")));
}

}  // namespace
}  // namespace velanto::server::testing
