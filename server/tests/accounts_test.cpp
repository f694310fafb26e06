// Personal accounts, revocation and the audit log, against the real server
// program and its command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include "process_client.h"
#include "state_store.h"
#include "test_client.h"

#ifndef VELANTO_SERVER_BINARY
// Used when the build does not define the macro, so that the file still compiles.
#define VELANTO_SERVER_BINARY ""
#endif

namespace velanto::server::testing {
namespace {

struct CliResult {
  int status = -1;
  QString out;
  QString err;
};

// Runs the server program as a command and blocks until it ends or 15 seconds pass. Both streams
// are read after the wait, when all the output has been collected.
CliResult cli(const QStringList &args) {
  QProcess p;
  p.start(QStringLiteral(VELANTO_SERVER_BINARY), args);
  p.waitForFinished(15000);
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

struct Made {
  qint64 id = 0;
  QString token;
};

// The first argument is the kind of account and "add" is slipped in behind it: {"technician",
// "--name", "Ana"} runs as technician add --name Ana --state-dir DIR. Only the printed output
// tells the id and the token, so this depends on its layout.
Made addAccount(const QString &dir, const QStringList &args) {
  const CliResult r = cli(QStringList{args.first(), QStringLiteral("add")} + args.mid(1) +
                          QStringList{QStringLiteral("--state-dir"), dir});
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  const QStringList lines = r.out.trimmed().split(QLatin1Char('\n'));
  Made m;
  // The output is trimmed before it is split, so a trailing newline cannot turn the last line into
  // an empty one.
  m.token = lines.last().trimmed();
  // The id is the second word of the first line, as sections count from zero. A word that is not a
  // number would give 0.
  m.id = lines.first().section(QLatin1Char(' '), 1, 1).toLongLong();
  return m;
}

// Registers a new session with an empty JSON object as the request. The parsed reply is also kept
// whole, as the last field.
Registration registerAt(quint16 port) {
  const HttpResult r = httpRequest(port, "POST", QStringLiteral("/api/v1/agent/register"),
                                   {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 200) << r.body.toStdString();
  const QJsonObject o = r.json();
  return {o.value(QStringLiteral("session_id")).toString(), o.value(QStringLiteral("code")).toString(),
          o.value(QStringLiteral("agent_secret")).toString(), o};
}

// Waits for auth_ok before returning, so the agent is already attached when a test lets someone
// join its session.
std::unique_ptr<WsClient> agentAt(quint16 port, const Registration &reg) {
  auto c = std::make_unique<WsClient>(port);
  c->send({{"type", "auth"}, {"role", "agent"}, {"session_id", reg.sessionId}, {"token", reg.secret}});
  EXPECT_TRUE(c->take(QStringLiteral("auth_ok")).has_value());
  return c;
}

// Returns the server's answer whichever it is, so the same helper serves accepted and refused
// logins. An empty object means that neither answer came. The default name differs from every
// account's, so a test that sees the account's name knows the typed one was not used.
std::pair<std::unique_ptr<WsClient>, QJsonObject> login(quint16 port, const QString &role, const QString &token,
                                                        const QString &name = QStringLiteral("Escrito a mano")) {
  auto c = std::make_unique<WsClient>(port);
  c->send({{"type", "auth"}, {"role", role}, {"token", token}, {"name", name}});
  QJsonObject answer;
  // Each round waits briefly for one type of answer and then for the other, because which one will
  // come is not known. The loop stops at the first answer or after 50 rounds.
  for (int i = 0; i < 50 && answer.isEmpty(); ++i) {
    if (auto ok = c->take(QStringLiteral("auth_ok"), 100)) answer = *ok;
    else if (auto bad = c->take(QStringLiteral("auth_error"), 100)) answer = *bad;
  }
  return {std::move(c), answer};
}

// Asks for up to 200 entries, well above what these tests write, so the limit does not cut the
// lists they compare. If no reply comes, the test is marked failed and an empty array goes back.
QJsonArray auditOf(WsClient &c, bool all = false) {
  c.send({{"type", "audit_query"}, {"all", all}, {"limit", 200}});
  const auto r = c.take(QStringLiteral("audit_entries"));
  EXPECT_TRUE(r.has_value());
  return r ? r->value(QStringLiteral("entries")).toArray() : QJsonArray{};
}

// Keeps the server's order, which the tests compare as newest first.
QStringList eventsOf(const QJsonArray &entries) {
  QStringList out;
  for (const QJsonValue &e : entries) out << e.toObject().value(QStringLiteral("event")).toString();
  return out;
}

// Two accounts share one server. The first part checks which name the person at the agent is
// shown, the second that revoking one account cuts its live connection and session but not the
// other account's.
TEST(Accounts, PersonalTokensNameTheTechnicianAndRevocationClosesAtOnce) {
  QTemporaryDir dir;
  const Made ana = addAccount(dir.path(), {"technician", "--name", "Ana Pérez", "--team", "Mesa Caracas"});
  const Made luis = addAccount(dir.path(), {"technician", "--name", "Luis Gómez"});
  // Base64url carries 6 bits a character, so 256 bits need 43 characters without padding (42 would
  // hold only 252).
  ASSERT_GE(ana.token.size(), 43);  // 256 bits, base64url
  ASSERT_NE(ana.token, luis.token);
  const CliResult listed = cli({"technician", "list", "--state-dir", dir.path()});
  EXPECT_TRUE(listed.out.contains(QStringLiteral("Ana Pérez"))) << listed.out.toStdString();
  // Both accounts are still active here, so the word must appear once for each.
  EXPECT_EQ(listed.out.count(QStringLiteral("vigente")), 2);

  ServerProcess server({QStringLiteral("--state-dir"), dir.path()});
  const quint16 port = server.port();

  // The account's name, whatever was typed; the shared token's typed name, unverified.
  struct Case {
    QString token;
    QString typed;
    QString expectName;
    bool verified;
    QString team;
  };
  const std::vector<Case> cases = {
      {ana.token, QStringLiteral("Luis Técnico"), QStringLiteral("Ana Pérez"), true, QStringLiteral("Mesa Caracas")},
      {QString::fromLatin1(ServerProcess::kTechToken), QStringLiteral("Luis Técnico"), QStringLiteral("Luis Técnico"),
       false, QString()},
  };
  // Every case registers its own session, so a join in one cannot affect the consent request seen
  // in the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expectName.toStdString());
    const Registration reg = registerAt(port);
    auto agent = agentAt(port, reg);
    auto [tech, ok] = login(port, QStringLiteral("technician"), c.token, c.typed);
    ASSERT_EQ(ok.value(QStringLiteral("type")).toString(), QStringLiteral("auth_ok"));
    EXPECT_EQ(ok.value(QStringLiteral("name")).toString(), c.expectName);
    EXPECT_EQ(ok.value(QStringLiteral("verified")).toBool(), c.verified);
    tech->send({{"type", "join"}, {"code", reg.code}});
    ASSERT_TRUE(tech->take(QStringLiteral("join_ok")).has_value());
    const auto ask = agent->take(QStringLiteral("consent_request"));
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->value(QStringLiteral("actor_name")).toString(), c.expectName);
    // The default is the opposite of the expected value, so a missing field fails the check
    // instead of passing as false.
    EXPECT_EQ(ask->value(QStringLiteral("actor_verified")).toBool(!c.verified), c.verified);
    EXPECT_EQ(ask->value(QStringLiteral("actor_team")).toString(), c.team);
  }

  // An open connection of the account being revoked, in a session.
  const Registration reg = registerAt(port);
  auto agent = agentAt(port, reg);
  auto [luisWs, luisOk] = login(port, QStringLiteral("technician"), luis.token);
  ASSERT_EQ(luisOk.value(QStringLiteral("type")).toString(), QStringLiteral("auth_ok"));
  luisWs->send({{"type", "join"}, {"code", reg.code}});
  ASSERT_TRUE(luisWs->take(QStringLiteral("join_ok")).has_value());
  ASSERT_TRUE(agent->take(QStringLiteral("consent_request")).has_value());
  // This second technician is the control: it is logged in before the revocation and must still be
  // connected after it.
  auto [anaWs, anaOk] = login(port, QStringLiteral("technician"), ana.token);
  ASSERT_EQ(anaOk.value(QStringLiteral("type")).toString(), QStringLiteral("auth_ok"));

  // The command runs as a separate process on the same state directory while the server is up, so
  // the server has to pick up the change by itself.
  EXPECT_EQ(cli({"technician", "revoke", QString::number(luis.id), "--state-dir", dir.path()}).status, 0);
  // The reason has to arrive as a message before the connection closes, so the client can tell a
  // revocation from a lost connection.
  const auto cut = luisWs->take(QStringLiteral("auth_error"), 5000);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->value(QStringLiteral("reason")).toString(), QStringLiteral("revoked"));
  EXPECT_TRUE(luisWs->waitClosed(5000));
  // The person is told the session is over; the other technician stays.
  const auto ended = agent->take(QStringLiteral("session_ended"), 5000);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->value(QStringLiteral("reason")).toString(), QStringLiteral("account_revoked"));
  // Checked only after the agent has heard that the session ended, when the revocation has clearly
  // taken effect.
  EXPECT_TRUE(anaWs->isOpen());
  // The same token that logged in above must now be refused, which shows that the revocation also
  // covers new logins.
  auto [again, refused] = login(port, QStringLiteral("technician"), luis.token);
  EXPECT_EQ(refused.value(QStringLiteral("type")).toString(), QStringLiteral("auth_error"));
  // Revoking twice, or an unknown account, is an error.
  EXPECT_NE(cli({"technician", "revoke", QString::number(luis.id), "--state-dir", dir.path()}).status, 0);
  // A technician's token is not a bot's.
  auto [asBot, botRefused] = login(port, QStringLiteral("bot"), ana.token);
  EXPECT_EQ(botRefused.value(QStringLiteral("type")).toString(), QStringLiteral("auth_error"));
}

// With the setting off, the shared technician token is refused while a personal one still works on
// the same server, so the switch does not block technicians as a whole.
TEST(Accounts, SharedTokensCanBeTurnedOff) {
  QTemporaryDir dir;
  const Made ana = addAccount(dir.path(), {"technician", "--name", "Ana"});
  ServerProcess server({QStringLiteral("--state-dir"), dir.path(), QStringLiteral("--shared-tokens"), QStringLiteral("off")});
  auto [shared, refused] = login(server.port(), QStringLiteral("technician"), QString::fromLatin1(ServerProcess::kTechToken));
  EXPECT_EQ(refused.value(QStringLiteral("type")).toString(), QStringLiteral("auth_error"));
  auto [personal, ok] = login(server.port(), QStringLiteral("technician"), ana.token);
  EXPECT_EQ(ok.value(QStringLiteral("type")).toString(), QStringLiteral("auth_ok"));
}

// The first server records three sessions and is stopped, and a second one on the same directory
// has to answer from what was stored. The log is then read as an ordinary technician, as an
// administrator and through the shared token, and last the database file is searched for every
// secret used.
TEST(Accounts, AuditSurvivesRestartIsPerAccountAndHoldsNoSecret) {
  QTemporaryDir dir;
  const Made ana = addAccount(dir.path(), {"technician", "--name", "Ana", "--team", "Mesa"});
  const Made boss = addAccount(dir.path(), {"technician", "--name", "Jefa", "--admin"});
  const Made robot = addAccount(dir.path(), {"bot", "--name", "Robot de inventario"});
  // Each session below adds its id, code and agent secret to this list. A new test step that uses
  // another secret must add it too, or the search at the end will not look for it.
  QStringList secrets = {ana.token, boss.token, robot.token, QString::fromLatin1(ServerProcess::kTechToken),
                         QStringLiteral("TEXTO-QUE-NO-SE-GUARDA")};
  {
    // The inner block bounds the server's life: it must be gone before the second one opens the
    // same directory.
    ServerProcess server({QStringLiteral("--state-dir"), dir.path()});
    const quint16 port = server.port();
    // A technician's session: join, consent, end.
    const Registration reg = registerAt(port);
    secrets << reg.sessionId << reg.code << reg.secret;
    auto agent = agentAt(port, reg);
    auto [tech, ok] = login(port, QStringLiteral("technician"), ana.token);
    tech->send({{"type", "join"}, {"code", reg.code}});
    // The request reaching the agent also proves that the join was handled, so the decision sent
    // next has a join to answer.
    ASSERT_TRUE(agent->take(QStringLiteral("consent_request")).has_value());
    // The key values are recognisable placeholders, so finding one in the database would show that
    // the key had been stored.
    const QJsonObject jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", "CLAVE-PUBLICA-X"}, {"y", "CLAVE-PUBLICA-Y"}};
    secrets << QStringLiteral("CLAVE-PUBLICA-X");
    agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true}, {"e2ee_public_key_jwk", jwk}});
    ASSERT_TRUE(tech->take(QStringLiteral("consent_decision")).has_value());
    tech->send({{"type", "end_session"}, {"session_id", reg.sessionId}});
    // Waiting here makes sure the end of the session was processed before the block closes and
    // stops the server.
    ASSERT_TRUE(agent->take(QStringLiteral("session_ended")).has_value());
    // A bot's session, with a request that carries text.
    const Registration reg2 = registerAt(port);
    secrets << reg2.sessionId << reg2.code << reg2.secret;
    auto agent2 = agentAt(port, reg2);
    auto [bot, botOk] = login(port, QStringLiteral("bot"), robot.token);
    ASSERT_EQ(botOk.value(QStringLiteral("name")).toString(), QStringLiteral("Robot de inventario"));
    bot->send({{"type", "join"}, {"code", reg2.code}});
    ASSERT_TRUE(agent2->take(QStringLiteral("consent_request")).has_value());
    agent2->send({{"type", "consent_decision"}, {"session_id", reg2.sessionId}, {"accepted", true}});
    ASSERT_TRUE(bot->take(QStringLiteral("consent_decision")).has_value());
    bot->send({{"type", "bot_request"}, {"req_id", 1}, {"op", "type_text"}, {"payload", QJsonObject{{"text", "TEXTO-QUE-NO-SE-GUARDA"}}}});
    // The agent never answers: it is enough that the request passed through the server, which must
    // log the operation without its text.
    ASSERT_TRUE(agent2->take(QStringLiteral("bot_request")).has_value());
    // A refused one by a shared-token technician.
    const Registration reg3 = registerAt(port);
    secrets << reg3.sessionId << reg3.code << reg3.secret;
    auto agent3 = agentAt(port, reg3);
    auto [shared, sharedOk] = login(port, QStringLiteral("technician"), QString::fromLatin1(ServerProcess::kTechToken));
    shared->send({{"type", "join"}, {"code", reg3.code}});
    ASSERT_TRUE(agent3->take(QStringLiteral("consent_request")).has_value());
    agent3->send({{"type", "consent_decision"}, {"session_id", reg3.sessionId}, {"accepted", false}});
    ASSERT_TRUE(shared->take(QStringLiteral("consent_decision")).has_value());
  }  // the server is killed here

  ServerProcess server({QStringLiteral("--state-dir"), dir.path()});
  // This login is itself logged, which is why the list below starts with a login newer than the
  // session.
  auto [tech, ok] = login(server.port(), QStringLiteral("technician"), ana.token);
  const QJsonArray own = auditOf(*tech, /*all=*/true);  // not an administrator: own entries only
  // Newest first: this login, the three steps of the session, then the login made on the first
  // server. The bot's and the shared token's entries must be absent although all was asked for.
  EXPECT_EQ(eventsOf(own), (QStringList{"login", "session_ended", "consent_given", "join", "login"}));
  for (const QJsonValue &v : own) {
    const QJsonObject e = v.toObject();
    EXPECT_EQ(e.value(QStringLiteral("actor_name")).toString(), QStringLiteral("Ana"));
    EXPECT_TRUE(e.value(QStringLiteral("verified")).toBool());
  }
  // Index 0 is the login just made, so the end of the session is at index 1.
  const QJsonObject end = own.at(1).toObject();
  EXPECT_EQ(end.value(QStringLiteral("reason")).toString(), QStringLiteral("technician_end"));
  EXPECT_TRUE(end.contains(QStringLiteral("duration_ms")));
  EXPECT_FALSE(end.value(QStringLiteral("session")).toString().isEmpty());
  // Filtered by session: that session's lines only.
  tech->send({{"type", "audit_query"}, {"session", end.value(QStringLiteral("session")).toString()}});
  const auto bySession = tech->take(QStringLiteral("audit_entries"));
  ASSERT_TRUE(bySession.has_value());
  EXPECT_EQ(eventsOf(bySession->value(QStringLiteral("entries")).toArray()),
            (QStringList{"session_ended", "consent_given", "join"}));

  auto [admin, adminOk] = login(server.port(), QStringLiteral("technician"), boss.token);
  EXPECT_TRUE(adminOk.value(QStringLiteral("admin")).toBool());
  // The administrator asks with the same flag as the technician did, but here it must bring
  // entries of other accounts: the bot's request and the refusal under the shared token.
  const QStringList all = eventsOf(auditOf(*admin, true));
  EXPECT_TRUE(all.contains(QStringLiteral("bot_request")));
  EXPECT_TRUE(all.contains(QStringLiteral("consent_refused")));
  bool opSeen = false;
  // The operation's name is expected in the log, while the text it typed is in the list of
  // secrets: what was done is kept, but not its content.
  for (const QJsonValue &v : auditOf(*admin, true)) opSeen |= v.toObject().value(QStringLiteral("op")).toString() == QLatin1String("type_text");
  EXPECT_TRUE(opSeen);
  // The shared token's holder sees what was done under the shared token.
  auto [shared, sharedOk] = login(server.port(), QStringLiteral("technician"), QString::fromLatin1(ServerProcess::kTechToken));
  const QStringList sharedEvents = eventsOf(auditOf(*shared));
  EXPECT_TRUE(sharedEvents.contains(QStringLiteral("consent_refused")));
  // Both accepted sessions were made with personal accounts, so a consent_given here would be
  // someone else's entry.
  EXPECT_FALSE(sharedEvents.contains(QStringLiteral("consent_given")));

  // Nothing secret in the file, in any form the server had it.
  QFile db(QDir(dir.path()).filePath(StateStore::fileName()));
  ASSERT_TRUE(db.open(QIODevice::ReadOnly));
  const QByteArray bytes = db.readAll();
  for (const QString &secret : secrets) {
    // An empty string is found in any data, so it would fail the next check without telling
    // anything about the file.
    ASSERT_FALSE(secret.isEmpty());
    EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString();
    // Catches a secret written as lowercase hex, which the plain search would miss.
    EXPECT_FALSE(bytes.contains(secret.toUtf8().toHex())) << secret.toStdString();
  }
  EXPECT_FALSE(bytes.contains(tokenHash(ana.token.toUtf8()).toHex()));  // stored as raw bytes, never needed as text
  // The mask keeps just the read bits of group and others, and both must be clear.
  EXPECT_EQ(QFile::permissions(db.fileName()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
}

// Pruning is tested twice: directly on the store with a given cutoff, then through a server that
// works the cutoff out from its retention setting.
TEST(Accounts, RetentionPrunesOldEntries) {
  QTemporaryDir dir;
  QString error;
  {
    // The store lives in this block so that it is closed before the server opens the same
    // directory.
    auto store = StateStore::open(dir.path(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    for (qint64 at : {1'000LL, 5'000LL, 9'000LL}) {
      AuditRecord r;
      r.atMs = at;
      r.event = QStringLiteral("login");
      r.actorType = QStringLiteral("technician");
      store->append(r);
    }
    // The cutoff itself is kept: of 1'000, 5'000 and 9'000 only the first is older than 5'000, so
    // one entry goes and two stay.
    EXPECT_EQ(store->prune(5'000), 1);
    AuditQuery q;
    q.all = true;
    EXPECT_EQ(store->query(q).size(), 2);
  }
  // The server prunes at start with its retention setting.
  {
    // Starting the server is the whole step, and it is stopped at once. The two entries left are
    // stamped 5'000 and 9'000 milliseconds, far more than a day ago, so both must go.
    ServerProcess server({QStringLiteral("--state-dir"), dir.path(), QStringLiteral("--audit-retention"), QStringLiteral("1d")});
  }
  auto store = StateStore::open(dir.path(), &error);
  AuditQuery q;
  q.all = true;
  // Asks for all entries, so an empty result means that nothing is left, not that some were
  // hidden.
  EXPECT_EQ(store->query(q).size(), 0);
}

}  // namespace
}  // namespace velanto::server::testing
