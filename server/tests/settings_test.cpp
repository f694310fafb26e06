// Settings from the command line, a configuration file and the environment;
// how sources are grouped and failures slowed.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "address_limits.h"
#include "settings.h"
#include "test_client.h"

namespace velanto::server {
namespace {

// The folder is deleted with this object, so it has to outlive each parse that reads a path from
// it.
struct Files {
  QTemporaryDir dir;
  QString write(const QString &name, const QByteArray &content) {
    QFile f(dir.filePath(name));
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    // The file closes when f goes out of scope, so the content is on disk before the caller can
    // use the path.
    return f.fileName();
  }
};

// Puts a program name in front, as in a real argument list. The default environment is empty, so
// variables set on the machine running the tests can't change a result.
std::optional<ServerSettings> parse(const QStringList &args, QString *error = nullptr,
                                    const QProcessEnvironment &env = QProcessEnvironment()) {
  QString ignored;
  return parseServerArguments(QStringList{QStringLiteral("server")} + args, error ? error : &ignored, env);
}

TEST(Settings, ConfigFileHoldsEverySettingAndTheCommandLineWins) {
  Files files;
  // The newline at the end, as an editor would leave it, must not become part of the token.
  const QString tokenFile = files.write("bot.token", "bot-token-from-file-0123456\n");
  const QString config = files.write(
      "server.json",
      QStringLiteral(R"({"listen": "0.0.0.0", "port": 9443, "code_ttl": "5m", "idle_timeout": 600,
          "max_sessions": 100, "max_screenshot_size": "4MiB", "allowed_origins": ["http://127.0.0.1:1420"],
          "ice_servers": [{"urls": "stun:stun.example.org:3478"}], "technician_token": "tech-token-from-config-0123",
          "bot_token_file": "%1", "tls_cert": "/etc/c.pem", "tls_key": "/etc/k.pem"})")
          .arg(tokenFile)
          .toUtf8());
  QString error;
  // Port and session limit are in the file too, as 9443 and 100; the values 8000 and 7 from the
  // command line must replace them while everything else stays.
  const auto s = parse({"--config", config, "--port", "8000", "--max-sessions", "7"}, &error);
  ASSERT_TRUE(s) << error.toStdString();
  EXPECT_EQ(s->listenAddress, QHostAddress(QStringLiteral("0.0.0.0")));
  EXPECT_EQ(s->port, 8000);
  EXPECT_EQ(s->maxSessions, 7);
  EXPECT_EQ(s->codeTtlMs, 5 * 60 * 1000);
  // A bare JSON number counts as seconds, like a bare number on the command line.
  EXPECT_EQ(s->idleTimeoutMs, 600 * 1000);
  EXPECT_EQ(s->maxScreenshotBytes, 4 * 1024 * 1024);
  EXPECT_EQ(s->extraOrigins, QStringList{QStringLiteral("http://127.0.0.1:1420")});
  EXPECT_EQ(s->iceServers.size(), 1);
  EXPECT_EQ(s->technicianToken, QStringLiteral("tech-token-from-config-0123"));
  EXPECT_EQ(s->botToken, QStringLiteral("bot-token-from-file-0123456"));
  EXPECT_EQ(s->tlsCertFile, QStringLiteral("/etc/c.pem"));
  EXPECT_EQ(s->tlsKeyFile, QStringLiteral("/etc/k.pem"));
}

// The same setting is given from several places at once and one source is removed or added per
// line, so each expectation settles one step of the order.
TEST(Settings, TokensComeFromTheCommandLineThenTheEnvironmentThenTheFile) {
  Files files;
  const QString config = files.write("c.json", R"({"technician_token": "tech-token-from-config-0123"})");
  const QString tokenFile = files.write("t.token", "tech-token-from-a-file-00\n");
  QProcessEnvironment env;
  env.insert(QStringLiteral("VELANTO_TECHNICIAN_TOKEN"), QStringLiteral("tech-token-from-the-env-0"));
  EXPECT_EQ(parse({"--config", config}, nullptr, env)->technicianToken, QStringLiteral("tech-token-from-the-env-0"));
  // The token file is named on the command line, which is why it beats the environment; a token
  // file named inside the configuration would be a different case.
  EXPECT_EQ(parse({"--config", config, "--technician-token-file", tokenFile}, nullptr, env)->technicianToken,
            QStringLiteral("tech-token-from-a-file-00"));
  EXPECT_EQ(parse({"--config", config})->technicianToken, QStringLiteral("tech-token-from-config-0123"));
  EXPECT_TRUE(parse({})->technicianToken.isEmpty());  // made up at start
}

// Each refusal is matched by what it says: a case refused for a reason other
// than its own (an equal pair of tokens that were also too weak) would pass
// a check that only some error came back.
TEST(Settings, RefusesWhatWouldSilentlyMisbehaveAndSaysWhich) {
  Files files;
  // Each row pairs arguments with a fragment of the message expected. The fragment names the
  // option, key or value at fault, so the text shown to the user is part of what is tested.
  const struct {
    const char *label;
    QStringList args;
    const char *says;
  } cases[] = {
      {"misspelt key", {"--config", files.write("a.json", R"({"max_sesions": 3})")}, "a.json: max_sesions"},
      {"not JSON", {"--config", files.write("b.json", "listen = 0.0.0.0")}, "no es un objeto JSON válido"},
      {"missing file", {"--config", files.dir.filePath("none.json")}, "No se pudo leer "},
      {"short token", {"--technician-token", "short"}, "El token de técnico es demasiado débil"},
      {"long but guessable token", {"--technician-token", QString(64, QLatin1Char('a'))}, "El token de técnico es demasiado débil"},
      {"few different characters", {"--bot-token", QStringLiteral("abcabcabcabcabcabcabcabcabcabcabcabcabcabc")}, "El token de bot es demasiado débil"},
      {"hex under 128 bits", {"--bot-token", "0123456789abcdef0123456789abcd"}, "El token de bot es demasiado débil"},
      {"same token twice", {"--technician-token", "3f9a1c7e5b2d4068a1e3c5b7d9f20486", "--bot-token", "3f9a1c7e5b2d4068a1e3c5b7d9f20486"}, "El token de técnico y el de bot deben ser distintos."},
      {"token two ways", {"--bot-token", "bot-token-0123456789", "--bot-token-file", "/dev/null"}, "Indica --bot-token o --bot-token-file, no ambos."},
      {"certificate without key", {"--tls-cert", "/etc/c.pem"}, "--tls-cert y --tls-key van juntos."},
      {"bad origin", {"--allowed-origins", "127.0.0.1:1420"}, "Valor inválido en --allowed-origins: 127.0.0.1:1420"},
      {"bad size", {"--max-message-size", "64 apples"}, "Valor inválido en --max-message-size: 64 apples"},
      {"zero limit", {"--max-connections-per-address", "0"}, "Valor inválido en --max-connections-per-address: 0"},
      {"stray argument", {"serve"}, "Argumento inesperado: serve"},
      {"port out of range", {"--port", "70000"}, "Valor inválido en --port: 70000"},
      {"ICE servers not a list", {"--ice-servers", "{}"}, "Valor inválido en --ice-servers: {}"},
      {"code lifetime of zero", {"--code-ttl", "0"}, "Valor inválido en --code-ttl: 0"},
      {"listen address that is no address", {"--listen", "nowhere"}, "Valor inválido en --listen: nowhere"},
  };
  // The long tokens show that length alone is not enough: 64 equal letters and a repeated "abc"
  // are refused, and so are 30 hex digits, which hold at most 120 bits. The equal pair uses 32 hex
  // digits, so that weakness can't be the reason given.
  for (const auto &c : cases) {
    QString error;
    EXPECT_FALSE(parse(c.args, &error)) << c.label;
    // The label identifies the row and the actual message is printed, as the loop shares these two
    // expectations.
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.label << ": " << error.toStdString();
  }
}

TEST(Settings, HelpTellsHowToStartWithTlsAndAConfigFile) {
  QString help;
  // Help comes back through the error text with no settings, so a caller has to tell it apart from
  // a real refusal by its content.
  EXPECT_FALSE(parse({"--help"}, &help));
  EXPECT_TRUE(help.startsWith(QLatin1String("Usage")));
  for (const char *needle : {"--config", "--tls-cert", "--tls-key", "tls_cert", "--technician-token-file",
                             "VELANTO_TECHNICIAN_TOKEN", "--allowed-origins", "--max-connections-per-address"}) {
    EXPECT_TRUE(help.contains(QLatin1String(needle))) << needle;
  }
}

// One subscriber usually holds a whole /64, so the last four groups of an IPv6 address don't
// count: 1:2::1 and 1:2:ffff:… fall together, 1:3::1 does not. An IPv4 address written in IPv6
// form must share the count of its plain form.
TEST(AddressGroups, IPv6CountsPerSlash64AndMappedIPv4AsIPv4) {
  const auto group = [](const char *a) { return addressGroup(QHostAddress(QString::fromLatin1(a))); };
  EXPECT_EQ(group("2001:db8:1:2::1"), group("2001:db8:1:2:ffff:eeee:dddd:cccc"));
  EXPECT_NE(group("2001:db8:1:2::1"), group("2001:db8:1:3::1"));
  EXPECT_EQ(group("::ffff:192.0.2.7"), QStringLiteral("192.0.2.7"));
  EXPECT_NE(group("192.0.2.7"), group("192.0.2.8"));
}

TEST(GuessGate, FreeFailuresThenTurnsDrawingApartThatTheWindowForgets) {
  GuessGate g(3, 60 * 1000);
  const QString a = QStringLiteral("a");
  // Three failures are free: over is still false before each of them and turns true after the
  // third.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(g.over(a, 1000));
    g.fail(a, 1000);
  }
  EXPECT_TRUE(g.over(a, 1000));
  EXPECT_FALSE(g.over(QStringLiteral("b"), 1000));  // another key is not touched
  // One judgement per turn; each turn spreads the next ones further, even
  // before its attempt has failed.
  g.takeSlot(a, 1000, 1000);
  EXPECT_EQ(g.nextSlot(a), 1000 + GuessGate::kFirstDelayMs);
  g.takeSlot(a, g.nextSlot(a), 1000);
  EXPECT_EQ(g.nextSlot(a), 1000 + GuessGate::kFirstDelayMs + 2 * GuessGate::kFirstDelayMs);
  // Doubling for 33 failures would grow without end, so the spacing has to stop at the maximum.
  for (int i = 0; i < 30; ++i) g.fail(a, 1000);
  EXPECT_EQ(g.spacingFor(g.failures(a, 1000)), GuessGate::kMaxDelayMs);
  // The failures were recorded at 1000, so at 61000 the 60-second window has passed and the key
  // starts afresh.
  EXPECT_FALSE(g.over(a, 1000 + 60 * 1000));
}

// The table holds 1000 keys and 5000 others fail once each. The guesser fails again after every 50
// of them, so it stays among the most recent, and its count must survive while older keys are
// evicted. Otherwise a flood of new addresses would clear a guesser's record.
TEST(GuessGate, ManyKeysEvictTheIdleOnesNotEveryone) {
  GuessGate g(1, 60 * 1000, 1000);
  g.fail(QStringLiteral("guesser"), 0);
  for (int i = 0; i < 5000; ++i) {
    g.fail(QStringLiteral("k%1").arg(i), 10 + i);
    // The guesser keeps failing too: it stays while idle keys go.
    if (i % 50 == 0) g.fail(QStringLiteral("guesser"), 10 + i);
  }
  EXPECT_LE(g.size(), 1000);
  // The last failure of the guesser was at 4960, well inside the window, so a false here could
  // only come from eviction.
  EXPECT_TRUE(g.over(QStringLiteral("guesser"), 5010));
}

// The arguments are a rate of 60 a minute and a burst of 3. The burst is spent at time 0; by 1000
// one more has accrued and is taken, and by 1500 only half of the next has, so that call is
// refused.
TEST(RateLimiter, BurstThenRateAndABoundedTable) {
  RateLimiter r(100);
  const QString a = QStringLiteral("a");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.take(a, 0, 60, 3));
  EXPECT_FALSE(r.take(a, 0, 60, 3));
  EXPECT_TRUE(r.take(QStringLiteral("b"), 0, 60, 3));
  EXPECT_TRUE(r.take(a, 1000, 60, 3));  // one a second
  EXPECT_FALSE(r.take(a, 1500, 60, 3));
  // Ten times more keys than the table may hold, so the size stays bounded only if entries are
  // evicted.
  for (int i = 0; i < 1000; ++i) r.take(QStringLiteral("k%1").arg(i), 2000, 60, 3);
  EXPECT_LE(r.size(), 100);
}

// networkGroup works on the text addressGroup returns, so the two are tested chained. For IPv6 the
// first three groups decide: 1:2 and 1:ff00 share a network, while 1:2 and 2:2 do not.
TEST(AddressGroups, NetworksAreIPv4Slash24AndIPv6Slash48) {
  const auto net = [](const char *a) { return networkGroup(addressGroup(QHostAddress(QString::fromLatin1(a)))); };
  EXPECT_EQ(net("192.0.2.7"), QStringLiteral("192.0.2.0/24"));
  EXPECT_EQ(net("192.0.2.7"), net("192.0.2.200"));
  EXPECT_NE(net("192.0.2.7"), net("192.0.3.7"));
  EXPECT_EQ(net("2001:db8:1:2::1"), net("2001:db8:1:ff00::1"));
  EXPECT_NE(net("2001:db8:1:2::1"), net("2001:db8:2:2::1"));
  EXPECT_EQ(net("2001:db8:1:2::1"), QStringLiteral("2001:db8:1::/48"));
}

}  // namespace
}  // namespace velanto::server
