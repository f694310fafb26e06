// Registration over HTTP, CORS, and the console's files.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "test_client.h"

namespace velanto::server::testing {
namespace {

// Checks the answer's headers as well as its fields, since the app's page can read the body only
// if its origin is allowed, and the secret inside must not be cached.
TEST(Registration, AnswersSessionCodeSecretIceServersAndExpiry) {
  const QJsonArray ice{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}};
  ServerHarness h([&](ServerSettings &s) {
    s.iceServers = ice;
    s.codeTtlMs = 10 * 60 * 1000;
  });
  const HttpResult r = httpRequest(h.port(), "POST", QStringLiteral("/api/v1/agent/register"),
                                   {{"Content-Type", "application/json"}, {"Origin", "app://velanto"}}, "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("access-control-allow-origin"), "app://velanto");
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
  const QJsonObject o = r.json();
  // Eight characters from an alphabet without 0, 1, I, L and O, which are easily confused when a
  // code is read aloud or typed.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[2-9A-HJKMNP-Z]{8}$")).match(o["code"].toString()).hasMatch())
      << o["code"].toString().toStdString();
  EXPECT_GE(o["session_id"].toString().size(), 32);
  // The secret is measured after decoding, so the bound is 16 bytes, or 128 bits, rather than 16
  // characters.
  EXPECT_GE(QByteArray::fromBase64(o["agent_secret"].toString().toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
  EXPECT_EQ(o["ice_servers"].toArray(), ice);
  const QDateTime expires = QDateTime::fromString(o["expires_at"].toString(), Qt::ISODateWithMs);
  ASSERT_TRUE(expires.isValid()) << o["expires_at"].toString().toStdString();
  // Exact to the millisecond: the expiry has to be the harness clock plus 600000, with no rounding
  // to seconds in the text.
  EXPECT_EQ(expires.toMSecsSinceEpoch(), h.clock() + 10 * 60 * 1000);
  // The final Z marks the time as UTC; without it a client would read it in its own time zone.
  EXPECT_TRUE(o["expires_at"].toString().endsWith(QLatin1Char('Z')));
}

// Sets drop duplicates, so a size of 40 after 40 registrations means no value was repeated.
TEST(Registration, EverySessionGetsItsOwnCodeIdAndSecret) {
  ServerHarness h;
  QSet<QString> codes, ids, secrets;
  for (int i = 0; i < 40; ++i) {
    const Registration reg = h.registerAgent();
    codes.insert(reg.code);
    ids.insert(reg.sessionId);
    secrets.insert(reg.secret);
  }
  EXPECT_EQ(codes.size(), 40);
  EXPECT_EQ(ids.size(), 40);
  EXPECT_EQ(secrets.size(), 40);
}

// Before posting JSON from another origin a browser asks with OPTIONS, and it sends the real
// request only if the origin, method and header are all allowed.
TEST(Registration, AnswersTheBrowserPreflightAndRefusesOtherMethods) {
  ServerHarness h;
  const HttpResult pre = httpRequest(h.port(), "OPTIONS", QStringLiteral("/api/v1/agent/register"),
                                     {{"Origin", "app://velanto"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.at("access-control-allow-origin"), "app://velanto");
  EXPECT_TRUE(pre.headers.at("access-control-allow-methods").contains("POST"));
  EXPECT_TRUE(pre.headers.at("access-control-allow-headers").toLower().contains("content-type"));

  const HttpResult get = httpRequest(h.port(), "GET", QStringLiteral("/api/v1/agent/register"));
  // A known path with the wrong method answers 405, an unknown path 404.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(httpRequest(h.port(), "GET", QStringLiteral("/api/v1/other")).status, 404);
}

// Three registrations use up the allowance, so the fourth gets 429. Moving the harness clock 61
// seconds passes the 60-second window without a real wait, and the same address is accepted again.
TEST(Registration, LimitsRegistrationsPerAddressWithinTheWindow) {
  ServerHarness h([](ServerSettings &s) {
    s.maxRegistrationsPerAddress = 3;
    s.failureWindowMs = 60 * 1000;
  });
  for (int i = 0; i < 3; ++i) h.registerAgent();
  const HttpResult refused = httpRequest(h.port(), "POST", QStringLiteral("/api/v1/agent/register"),
                                         {{"Origin", "app://velanto"}}, "{}");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.at("access-control-allow-origin"), "app://velanto");  // the page can read why
  h.advanceClock(61 * 1000);
  EXPECT_EQ(httpRequest(h.port(), "POST", QStringLiteral("/api/v1/agent/register"), {}, "{}").status, 200);
}

TEST(Console, ServesTheBuiltPageFromMemoryUnderConsole) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir(dir.path()).mkpath(QStringLiteral("assets"));
  // An ASSERT inside this lambda leaves only the lambda, so a failed write is recorded while the
  // test goes on.
  auto write = [&](const QString &rel, const QByteArray &content) {
    QFile f(dir.filePath(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  };
  write(QStringLiteral("console.html"), "<!doctype html><script type=module src=./assets/console.js></script>");
  write(QStringLiteral("assets/console.js"), "console.log(1)");
  // Links lead out of the folder: never followed, whatever they point at.
  QTemporaryDir outside;
  QFile secret(outside.filePath(QStringLiteral("secret.txt")));
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("outside");
  // Closing flushes the content, so the links below point at a file that really holds it.
  secret.close();
  ASSERT_TRUE(QFile::link(secret.fileName(), dir.filePath(QStringLiteral("assets/linked.js"))));
  ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("elsewhere"))));

  // Given relative to the working directory, as a command line would.
  ServerHarness h([&](ServerSettings &s) { s.consoleDir = QDir::current().relativeFilePath(dir.path()); });
  // Two real files were written. The linked file and the linked folder are not counted.
  EXPECT_EQ(h.server().consoleFileCount(), 2);

  const HttpResult redirect = httpRequest(h.port(), "GET", QStringLiteral("/console"));
  // The page refers to its script as ./assets/console.js, which resolves below /console/ only if
  // the address ends in a slash.
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.at("location"), "/console/");

  const HttpResult page = httpRequest(h.port(), "GET", QStringLiteral("/console/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.startsWith("<!doctype html>"));
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  // Keeps other sites from showing the console inside a frame.
  EXPECT_TRUE(page.headers.at("content-security-policy").contains("frame-ancestors 'none'"));

  const HttpResult script = httpRequest(h.port(), "GET", QStringLiteral("/console/assets/console.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_TRUE(script.headers.at("content-type").startsWith("text/javascript"));

  // Only files loaded at start are ever answered.
  for (const char *path : {"/console/assets/missing.js", "/console/%2e%2e/console.html", "/console/..%2fconsole.html",
                           "/console//etc/passwd", "/console/assets/linked.js", "/console/elsewhere/secret.txt"}) {
    // The list covers a missing file, parent steps with encoded dots or an encoded slash, an
    // absolute path, and both links made above. The path is printed on failure because the loop
    // shares one expectation.
    EXPECT_EQ(httpRequest(h.port(), "GET", QString::fromLatin1(path)).status, 404) << path;
  }
  // The page exists, so a wrong method is told apart from a missing file.
  EXPECT_EQ(httpRequest(h.port(), "POST", QStringLiteral("/console/"), {}, "x").status, 405);
}

}  // namespace
}  // namespace velanto::server::testing
