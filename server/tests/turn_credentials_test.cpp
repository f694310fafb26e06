// TURN REST credentials and the settings they come from.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include "settings.h"
#include "test_client.h"
#include "turn_credentials.h"

namespace velanto::server::testing {
namespace {

// Checks TURN credentials in three stages: the pure functions with a fixed time and label, a
// running server, and the command-line parsing that fills the settings. The username is the expiry
// in seconds, a colon and a label; the credential is the Base64 HMAC-SHA1 of that username under
// the shared secret. Known answers pin the first test, while the server test recomputes the HMAC
// from the username it receives. The parsing tests share a fixture that writes secret files and
// runs the parser on argument lists.
constexpr const char *kSecret = "north-wind-7c1f09a2";

// Expected passwords computed outside this code:
//   printf %s "1700086400:agent" | openssl dgst -sha1 -hmac north-wind-7c1f09a2 -binary | base64
TEST(TurnCredentials, MatchTheRestSchemeThatTheRelayChecks) {
  const struct {
    // With 24 hours, 1700000000999 + 86400000 = 1700086400999 ms, so the username starts with
    // 1700086400.
    qint64 ttlMs;
    const char *label;
    const char *username;
    const char *credential;
  } cases[] = {
      {24LL * 3600 * 1000, "agent", "1700086400:agent", "bbO+XhAejQZC7MTjrSRfGr/ZvH4="},
      {3600LL * 1000, "technician", "1700003600:technician", "s2oNghr/KYgnfevFokSJThfIIPs="},
  };
  for (const auto &c : cases) {
    TurnSettings turn{{QStringLiteral("turn:10.0.0.1:3478?transport=udp"), QStringLiteral("turns:relay.example:5349")},
                      kSecret, c.ttlMs};
    // The expiry counts whole seconds; the milliseconds of "now" fall away.
    const QJsonObject o = turnIceServer(turn, 1'700'000'000'999LL, QString::fromLatin1(c.label));
    EXPECT_EQ(o.value("username").toString(), QString::fromLatin1(c.username));
    EXPECT_EQ(o.value("credential").toString(), QString::fromLatin1(c.credential));
    EXPECT_EQ(o.value("urls").toArray(), QJsonArray::fromStringList(turn.urls));
  }
}

TEST(TurnCredentials, FollowTheFixedServersOnlyWhenARelayIsSet) {
  const QJsonArray fixed{QJsonObject{{"urls", "stun:10.0.0.1:3478"}}};
  // Default settings hold no relay address, so the fixed list must come back unchanged, with no
  // empty TURN entry added.
  EXPECT_EQ(iceServersWithTurn(fixed, TurnSettings{}, 0, QStringLiteral("agent")), fixed);
  // No lifetime is given here, so the default applies; counted from time 0, the expected 86400
  // seconds show that it is 24 hours.
  const TurnSettings turn{{QStringLiteral("turn:10.0.0.1:3478")}, kSecret};
  const QJsonArray all = iceServersWithTurn(fixed, turn, 0, QStringLiteral("agent"));
  ASSERT_EQ(all.size(), 2);
  EXPECT_EQ(all[0], fixed[0]);
  EXPECT_EQ(all[1].toObject().value("username").toString(), QStringLiteral("86400:agent"));
}

TEST(TurnCredentials, TheServerHandsFreshOnesToAgentsAndTechnicians) {
  const qint64 ttl = 2 * 3600 * 1000;
  ServerHarness h([&](ServerSettings &s) {
    s.turn = TurnSettings{{QStringLiteral("turn:10.0.0.1:3478")}, kSecret, ttl};
  });
  // Reads the harness clock when called, so each answer must be checked before the clock moves
  // again. A failed ASSERT leaves only this lambda; the test itself goes on.
  const auto verify = [&](const QJsonArray &ice, const QString &label) {
    ASSERT_EQ(ice.size(), 1);
    const QJsonObject o = ice[0].toObject();
    const QString username = o.value("username").toString();
    EXPECT_EQ(username, QStringLiteral("%1:%2").arg((h.clock() + ttl) / 1000).arg(label));
    // The credential is decoded and compared as the raw 20-byte digest.
    EXPECT_EQ(QByteArray::fromBase64(o.value("credential").toString().toLatin1()),
              QMessageAuthenticationCode::hash(username.toUtf8(), kSecret, QCryptographicHash::Sha1));
  };
  const Registration reg = h.registerAgent();
  verify(reg.raw.value("ice_servers").toArray(), QStringLiteral("agent"));
  // 90 minutes is inside the 2-hour lifetime, so the agent's credentials have not expired; the
  // technician's expiry must still be 5400 seconds later, which a reused entry would fail.
  h.advanceClock(90 * 60 * 1000);
  // Signed in later, a technician gets credentials that run from then.
  auto tech = std::make_unique<WsClient>(h.port());
  tech->send({{"type", "auth"}, {"role", "technician"}, {"token", ServerHarness::kTechToken}, {"name", "Ana"}});
  const auto ok = tech->take(QStringLiteral("auth_ok"));
  ASSERT_TRUE(ok);
  verify(ok->value("ice_servers").toArray(), QStringLiteral("technician"));
}

class TurnSettingsParsing : public ::testing::Test {
 protected:
  // Each call gets a new numbered path, so one case table can hold several secret files. EXPECT is
  // used because ASSERT returns without a value, which a function returning QString cannot do.
  QString write(const QByteArray &text, QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner) {
    const QString path = dir_.filePath(QStringLiteral("turn-secret-%1").arg(++n_));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    f.setPermissions(perms);
    return path;
  }
  // The program name goes first, as in argv. The list is taken by value, so prepending leaves the
  // caller's arguments as they were.
  std::optional<ServerSettings> parse(QStringList args, QString *error) {
    args.prepend(QStringLiteral("velanto-support-server"));
    return parseServerArguments(args, error);
  }
  QTemporaryDir dir_;
  int n_ = 0;
};

TEST_F(TurnSettingsParsing, TakeTheRelaysAndTheSecretFromItsFile) {
  // The spaces and the newline around the secret must be trimmed, while the trailing equals signs
  // belong to it and stay.
  const QString path = write("  relay-secret-0123456789==\n");
  QString error;
  const auto s = parse({"--turn-secret-file", path, "--turn-url", "turn:10.0.0.1:3478?transport=udp",
                        "--turn-url", "turns:relay.example:5349?transport=tcp", "--turn-ttl", "3h"}, &error);
  ASSERT_TRUE(s) << error.toStdString();
  EXPECT_EQ(s->turn.secret, QByteArray("relay-secret-0123456789=="));
  EXPECT_EQ(s->turn.urls, (QStringList{QStringLiteral("turn:10.0.0.1:3478?transport=udp"), QStringLiteral("turns:relay.example:5349?transport=tcp")}));
  EXPECT_EQ(s->turn.ttlMs, 3 * 3600 * 1000);

  // No relay: nothing of TURN is needed.
  const auto none = parse({}, &error);
  ASSERT_TRUE(none) << error.toStdString();
  EXPECT_TRUE(none->turn.urls.isEmpty());
}

TEST_F(TurnSettingsParsing, RefuseWhatWouldLeakOrMisconfigure) {
  const QByteArray good = "s3cr3t-relay-value-0123456789\n";
  const struct {
    const char *what;
    QStringList args;
    const char *errorPart;
  } cases[] = {
      {"group-readable secret", {"--turn-secret-file", write(good, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup), "--turn-url", "turn:10.0.0.1:3478"}, "chmod 600"},
      {"world-readable secret", {"--turn-secret-file", write(good, QFileDevice::ReadOwner | QFileDevice::ReadOther), "--turn-url", "turn:10.0.0.1:3478"}, "chmod 600"},
      {"short secret", {"--turn-secret-file", write("s3cr3t\n"), "--turn-url", "turn:10.0.0.1:3478"}, "16 caracteres"},
      {"missing file", {"--turn-secret-file", dir_.filePath(QStringLiteral("none")), "--turn-url", "turn:10.0.0.1:3478"}, "No se pudo leer"},
      {"relay without secret", {"--turn-url", "turn:10.0.0.1:3478"}, "--turn-secret-file"},
      {"relay address of another scheme", {"--turn-secret-file", write(good), "--turn-url", "stun:10.0.0.1:3478"}, "turn:"},
      {"lifetime that is no duration", {"--turn-secret-file", write(good), "--turn-url", "turn:10.0.0.1:3478", "--turn-ttl", "soon"}, "turn-ttl"},
  };
  for (const auto &c : cases) {
    // Fresh for each case, so a message left from an earlier one cannot satisfy the check.
    QString error;
    EXPECT_FALSE(parse(c.args, &error)) << c.what;
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << c.what << ": " << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("s3cr3t"))) << c.what << ": the error repeats the secret";
  }
}

}  // namespace
}  // namespace velanto::server::testing
