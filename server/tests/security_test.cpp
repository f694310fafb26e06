/*
 * Checks the helpers behind codes, secrets and tokens by their visible properties, plus the basic
 * parsing of durations and arguments. The random generators are judged over many draws or by
 * decoding their output, the others against fixed pairs of input and result.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "security.h"
#include "settings.h"

namespace velanto::server {
namespace {

TEST(Codes, DrawOnlyUnambiguousCharactersAndSpreadOverTheWholeAlphabet) {
  const QString alphabet = QString::fromLatin1(kCodeAlphabet);
  ASSERT_EQ(alphabet.size(), 31);
  QSet<QChar> seen;
  QSet<QString> codes;
  // 2000 codes make 16000 draws, about 516 for each of the 31 characters, so one left unseen
  // points to a biased generator. With 31^8, some 850 thousand million, possible codes, a repeat
  // among 2000 is just as telling.
  for (int i = 0; i < 2000; ++i) {
    const QString code = generateCode();
    ASSERT_EQ(code.size(), 8);
    for (QChar c : code) {
      ASSERT_TRUE(alphabet.contains(c)) << code.toStdString();
      seen.insert(c);
    }
    codes.insert(code);
  }
  EXPECT_EQ(seen.size(), 31);
  EXPECT_EQ(codes.size(), 2000);
}

// Case, spaces, tabs and dashes don't matter, and characters outside the alphabet are dropped
// rather than replaced, so a text made of nothing else becomes empty.
TEST(Codes, NormaliseAsTheAgentDoes) {
  const struct { const char *in; const char *out; } cases[] = {
      {"abcd-2345", "ABCD2345"}, {" ab cd\t23-45 ", "ABCD2345"}, {"ABCD2345", "ABCD2345"}, {"ñ-é_", ""}, {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(normalizeCode(QString::fromUtf8(c.in)), QString::fromLatin1(c.out)) << c.in;
}

// A prefix must not pass for the whole, in either direction, and an empty value does not match a
// real one.
TEST(Secrets, CompareWholeValuesOnly) {
  EXPECT_TRUE(constantTimeEquals("secret-value", "secret-value"));
  EXPECT_FALSE(constantTimeEquals("secret-value", "secret-valuE"));
  EXPECT_FALSE(constantTimeEquals("secret-value", "secret-value-longer"));
  EXPECT_FALSE(constantTimeEquals("secret-value", "secret"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
}

TEST(Secrets, TokensCarryTheirEntropyInUrlSafeText) {
  const QString t = randomToken(32);
  // Counts decoded bytes: 32 random bytes become 43 characters once the padding is left out.
  EXPECT_EQ(QByteArray::fromBase64(t.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
  EXPECT_FALSE(t.contains(QLatin1Char('+')) || t.contains(QLatin1Char('/')) || t.contains(QLatin1Char('=')));
  EXPECT_NE(t, randomToken(32));
}

TEST(Settings, DurationsAndCommandLine) {
  EXPECT_EQ(parseDurationMs(QStringLiteral("250ms")), 250);
  // A number without a unit is taken as seconds.
  EXPECT_EQ(parseDurationMs(QStringLiteral("30")), 30000);
  EXPECT_EQ(parseDurationMs(QStringLiteral("10m")), 600000);
  EXPECT_EQ(parseDurationMs(QStringLiteral("2h")), 7200000);
  EXPECT_FALSE(parseDurationMs(QStringLiteral("-5s")).has_value());
  EXPECT_FALSE(parseDurationMs(QStringLiteral("5 days")).has_value());

  QString error;
  auto s = parseServerArguments({QStringLiteral("srv"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--idle-timeout"),
                                 QStringLiteral("500ms"), QStringLiteral("--ice-servers"),
                                 QStringLiteral(R"([{"urls":"stun:127.0.0.1:3478"}])")},
                                &error);
  ASSERT_TRUE(s.has_value()) << error.toStdString();
  EXPECT_EQ(s->port, 0);
  EXPECT_EQ(s->idleTimeoutMs, 500);
  EXPECT_EQ(s->iceServers.size(), 1);
  EXPECT_TRUE(s->technicianToken.isEmpty());  // made up at start
  // What is refused, and how it is said, is in the settings tests.
}

}  // namespace
}  // namespace velanto::server
