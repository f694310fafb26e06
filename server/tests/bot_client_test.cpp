// The velanto-bot program against the server and a scripted agent peer.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include "test_client.h"

namespace velanto::server::testing {
namespace {

// A tiny stand-in for a JPEG: the bot stores whatever bytes it is sent.
const QByteArray kImage = QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000ffd9");

// An exit code of -1 means that the program did not end normally, which no test here expects.
struct BotRun {
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs the bot as a real child process. The constructor starts it and returns at once, so the test
// can play the agent while it runs, and finish() collects the result at the end.
class BotProcess {
 public:
  // The token is a parameter so that a test can present one the server will not accept for a bot.
  // The address ends in a slash, which the bot has to cope with.
  BotProcess(quint16 port, const QString &code, const QStringList &actions, const char *token = ServerHarness::kBotToken) {
    QStringList args{QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:%1/").arg(port),
                     QStringLiteral("--token"), QString::fromLatin1(token),
                     QStringLiteral("--name"), QStringLiteral("Asistente de prueba"),
                     QStringLiteral("--code"), code, QStringLiteral("--timeout"), QStringLiteral("20")};
    args += actions;
    proc_.start(QString::fromLatin1(VELANTO_BOT_BINARY), args);
  }
  ~BotProcess() {
    // A failed ASSERT leaves the test before finish(), so the program may still be running. It is
    // killed and waited for, since a QProcess should not be destroyed with a live child.
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished();
    }
  }
  BotRun finish() {
    // The server and the scripted agent live in this thread: keep its loop running.
    waitUntil([this] { return proc_.state() == QProcess::NotRunning; }, 30000);
    // exitCode() means something only after a normal exit, so a crash is reported as -1.
    return {proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1,
            QString::fromUtf8(proc_.readAllStandardOutput()), QString::fromUtf8(proc_.readAllStandardError())};
  }

 private:
  QProcess proc_;
};

// Plays the agent by hand: grant consent, answer four requests in turn, then check what the bot
// sent, printed and saved, and that it closed the session.
TEST(BotClient, RunsItsFourRequestsAfterConsentAndPrintsEachAnswer) {
  ServerHarness h;
  QTemporaryDir dir;
  const QString shot = dir.filePath(QStringLiteral("pantalla.jpg"));
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  // The code is typed as a person might, in lowercase with a dash in the middle: ABCD2345 would
  // become abcd-2345. The join must still find the session.
  const QString typed = reg.code.left(4).toLower() + QStringLiteral("-") + reg.code.mid(4);
  BotProcess bot(h.port(), typed,
                 {QStringLiteral("screenshot"), shot, QStringLiteral("click"), QStringLiteral("0.5"), QStringLiteral("120"),
                  QStringLiteral("type"), QStringLiteral("hola ñandú"), QStringLiteral("keys"), QStringLiteral("ctrl+alt+delete")});

  const auto ask = agent->take(QStringLiteral("consent_request"), 15000);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->value("actor_type").toString(), QStringLiteral("bot"));
  EXPECT_EQ(ask->value("actor_name").toString(), QStringLiteral("Asistente de prueba"));
  agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true},
               {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}}}});

  QList<QJsonObject> requests;
  // Each request is answered before the next one is awaited. The answer repeats its req_id, which
  // ties it to the request.
  for (int i = 0; i < 4; ++i) {
    const auto req = agent->take(QStringLiteral("bot_request"), 15000);
    ASSERT_TRUE(req) << "request " << i;
    requests.append(*req);
    QJsonObject answer{{"type", "bot_response"}, {"req_id", req->value("req_id")}, {"ok", true}};
    // Only the screenshot needs more than a bare success: the image in Base64, its type and its
    // size.
    if (req->value("op").toString() == QLatin1String("screenshot")) {
      answer.insert("content_type", "image/jpeg");
      answer.insert("image_base64", QString::fromLatin1(kImage.toBase64()));
      answer.insert("width", 1600);
      answer.insert("height", 900);
    }
    agent->send(answer);
  }
  // Called once all four answers are sent, as the bot cannot end successfully before it has them.
  const BotRun run = bot.finish();
  EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();

  EXPECT_EQ(requests[0].value("op").toString(), QStringLiteral("screenshot"));
  EXPECT_EQ(requests[1].value("op").toString(), QStringLiteral("click"));
  const QJsonObject click = requests[1].value("payload").toObject();
  EXPECT_EQ(click.value("x").toDouble(), 0.5);
  EXPECT_EQ(click.value("y").toDouble(), 120);
  EXPECT_EQ(click.value("button").toString(), QStringLiteral("left"));
  EXPECT_EQ(requests[2].value("payload").toObject().value("text").toString(), QStringLiteral("hola ñandú"));
  EXPECT_EQ(requests[3].value("payload").toObject().value("keys").toArray(), (QJsonArray{"ctrl", "alt", "delete"}));

  QFile f(shot);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The saved file must equal the original bytes, so the Base64 text was decoded and nothing was
  // changed on the way.
  EXPECT_EQ(f.readAll(), kImage);
  for (const char *op : {"screenshot:", "click:", "type:", "keys:"}) EXPECT_TRUE(run.out.contains(QLatin1String(op))) << op;
  // The width comes from the agent's answer, so finding it shows that the bot prints what it was
  // told.
  EXPECT_TRUE(run.out.contains(QLatin1String("1600"))) << run.out.toStdString();
  // Done: the bot ends the session itself.
  const auto ended = agent->take(QStringLiteral("session_ended"));
  // The agent sent no end_session, so the end must come from the other side.
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("ended_by").toString(), QStringLiteral("bot"));
}

// The exit code tells a script what went wrong: 1 when a request fails, 3 when the session never
// starts because of a denial, a bad token or an unknown code, and 4 when it is cut while running.
TEST(BotClient, ExitsNonZeroOnRefusalOrFailure) {
  // A refused request stops the run at that request.
  {
    ServerHarness h;
    const Registration reg = h.registerAgent();
    auto agent = h.agent(reg);
    // "hyper+x" gets past the bot's own parser, so the refusal comes from the agent's answer. The
    // second action is there to show that it is never sent.
    BotProcess bot(h.port(), reg.code, {QStringLiteral("keys"), QStringLiteral("hyper+x"), QStringLiteral("type"), QStringLiteral("no")});
    ASSERT_TRUE(agent->take(QStringLiteral("consent_request"), 15000));
    agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true}});
    const auto req = agent->take(QStringLiteral("bot_request"), 15000);
    ASSERT_TRUE(req);
    agent->send({{"type", "bot_response"}, {"req_id", req->value("req_id")}, {"ok", false}, {"error", "execution_failed"}});
    const BotRun run = bot.finish();
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("execution_failed")));
    // The bot has already exited, so a short wait is enough to catch a second request that was
    // sent before it ended.
    EXPECT_FALSE(agent->take(QStringLiteral("bot_request"), 300));
  }
  // The person denies.
  {
    ServerHarness h;
    const Registration reg = h.registerAgent();
    auto agent = h.agent(reg);
    BotProcess bot(h.port(), reg.code, {QStringLiteral("type"), QStringLiteral("x")});
    ASSERT_TRUE(agent->take(QStringLiteral("consent_request"), 15000));
    agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", false}});
    EXPECT_EQ(bot.finish().exitCode, 3);
    // Looked up after the bot has ended, when it can send nothing more, so a plain look at what
    // arrived will do.
    EXPECT_FALSE(agent->anyReceived(QStringLiteral("bot_request")));
  }
  // Wrong token, unknown code, the session cut by the person mid-run.
  {
    ServerHarness h;
    const Registration reg = h.registerAgent();
    auto agent = h.agent(reg);
    // A technician's token is valid on this server but not for a bot. The temporary process lives
    // until the end of the full expression, so finish() completes before it is destroyed.
    EXPECT_EQ(BotProcess(h.port(), reg.code, {QStringLiteral("type"), QStringLiteral("x")}, ServerHarness::kTechToken).finish().exitCode, 3);
    EXPECT_EQ(BotProcess(h.port(), QStringLiteral("ZZZZZZZZ"), {QStringLiteral("type"), QStringLiteral("x")}).finish().exitCode, 3);

    // Uses the same session as the failed attempts above, which must not have used up its code.
    BotProcess bot(h.port(), reg.code, {QStringLiteral("type"), QStringLiteral("x")});
    ASSERT_TRUE(agent->take(QStringLiteral("consent_request"), 15000));
    agent->send({{"type", "consent_decision"}, {"session_id", reg.sessionId}, {"accepted", true}});
    // The request is deliberately left unanswered, so the bot is still waiting for it when the
    // session is cut.
    ASSERT_TRUE(agent->take(QStringLiteral("bot_request"), 15000));
    agent->send({{"type", "end_session"}, {"session_id", reg.sessionId}, {"reason", "client_cut"}});
    EXPECT_EQ(bot.finish().exitCode, 4);
  }
}

}  // namespace
}  // namespace velanto::server::testing
