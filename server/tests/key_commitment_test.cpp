// The technician's key commitment travels from its join to the agent's
// consent request, technicians only, and only in its one valid form.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "test_client.h"

namespace velanto::server::testing {
namespace {

// base64url of SHA-256 over a fixed P-256 point (computed outside this code).
const QString kCommitment = QStringLiteral("90ZvnDvh7l86YCmcfOj_jS2t2Gr5MG46zlzT_NmXY5Y");

TEST(KeyCommitment, ReachesTheAgentFromATechnicianOnly) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  tech->send({{"type", "join"}, {"code", reg.code}, {"key_commitment", kCommitment}});
  ASSERT_TRUE(tech->take(QStringLiteral("join_ok")));
  const auto ask = agent->take(QStringLiteral("consent_request"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->value("key_commitment").toString(), kCommitment);

  // Without one, the request is exactly what it always was.
  const Registration plain = h.registerAgent();
  auto plainAgent = h.agent(plain);
  auto plainTech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  plainTech->send({{"type", "join"}, {"code", plain.code}});
  ASSERT_TRUE(plainTech->take(QStringLiteral("join_ok")));
  const auto plainAsk = plainAgent->take(QStringLiteral("consent_request"));
  ASSERT_TRUE(plainAsk);
  EXPECT_FALSE(plainAsk->contains("key_commitment"));

  // A bot has no end-to-end key: whatever it sends is not passed on.
  const Registration forBot = h.registerAgent();
  auto botAgent = h.agent(forBot);
  auto bot = h.party(QStringLiteral("bot"), QStringLiteral("Bot"));
  bot->send({{"type", "join"}, {"code", forBot.code}, {"key_commitment", kCommitment}});
  ASSERT_TRUE(bot->take(QStringLiteral("join_ok")));
  const auto botAsk = botAgent->take(QStringLiteral("consent_request"));
  ASSERT_TRUE(botAsk);
  EXPECT_FALSE(botAsk->contains("key_commitment"));
}

TEST(KeyCommitment, AMalformedOneIsRefusedAndLeavesTheCodeUsable) {
  ServerHarness h;
  const Registration reg = h.registerAgent();
  auto agent = h.agent(reg);
  auto tech = h.party(QStringLiteral("technician"), QStringLiteral("Ana"));
  const QJsonValue bad[] = {
      QJsonValue(kCommitment + QStringLiteral("=")),        // padded
      QJsonValue(kCommitment.left(42)),                      // short
      QJsonValue(QString(kCommitment).replace('_', '/')),    // standard alphabet
      QJsonValue(kCommitment.left(42) + QStringLiteral("Z")),  // stray low bits
      QJsonValue(QStringLiteral("ñ").repeated(43)),
      QJsonValue(42),
      QJsonValue(QJsonObject{{"x", 1}}),
  };
  for (const QJsonValue &value : bad) {
    tech->send({{"type", "join"}, {"code", reg.code}, {"key_commitment", value}});
    const auto refused = tech->take(QStringLiteral("join_error"));
    ASSERT_TRUE(refused) << QJsonDocument(QJsonObject{{"v", value}}).toJson().toStdString();
    EXPECT_EQ(refused->value("reason").toString(), QStringLiteral("key_commitment_invalid"));
  }
  EXPECT_FALSE(agent->anyReceived(QStringLiteral("consent_request")));
  // Not a wrong code: the same code still works with a valid commitment.
  tech->send({{"type", "join"}, {"code", reg.code}, {"key_commitment", kCommitment}});
  EXPECT_TRUE(tech->take(QStringLiteral("join_ok")));
}

}  // namespace
}  // namespace velanto::server::testing
