#include <gtest/gtest.h>

#include <QUrl>

#include "app/agent_shell.h"
#include "app/app_page.h"
#include "app/app_scheme.h"

namespace velanto::app {
namespace {

TEST(ShellPiecesTest, PolicyGoesFirstInTheHead) {
  const QByteArray meta = QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                          kContentSecurityPolicy + "\">";
  const std::pair<QByteArray, QByteArray> cases[] = {
      {"<!doctype html><html><head><script src=a.js></script></head></html>",
       "<!doctype html><html><head>" + meta + "<script src=a.js></script></head></html>"},
      {"<HTML><HEAD lang=\"es\"><title>t</title></HEAD>", "<HTML><HEAD lang=\"es\">" + meta + "<title>t</title></HEAD>"},
      {"<p>no head</p>", meta + "<p>no head</p>"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(withContentSecurityPolicy(html), expected) << html.constData();
}

TEST(ShellPiecesTest, RequestPathsStayInsideThePageFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ":/dist/index.html"},
      {"/", ":/dist/index.html"},
      {"/index.html", ":/dist/index.html"},
      {"/assets/index.js", ":/dist/assets/index.js"},
      {"/assets/../index.html", ":/dist/index.html"},
      {"/../../etc/passwd", ""},  // refused
      {"/assets/../../x", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(resourcePathFor(QString::fromUtf8(path)), expected) << path;
}

TEST(ShellPiecesTest, OnlyTheShellsOwnOriginIsTrusted) {
  EXPECT_TRUE(isAppOrigin(appUrl("index.html?view=indicator")));
  EXPECT_TRUE(isAppOrigin(QUrl("app://velanto/")));
  EXPECT_FALSE(isAppOrigin(QUrl("app://other/index.html")));
  EXPECT_FALSE(isAppOrigin(QUrl("http://velanto/index.html")));
  EXPECT_FALSE(isAppOrigin(QUrl("https://soporte.velanto.com/")));
  EXPECT_FALSE(isAppOrigin(QUrl("file:///index.html")));
  EXPECT_FALSE(isAppOrigin(QUrl()));
}

TEST(ShellPiecesTest, WindowsNavigateOnlyWithinTheApp) {
  const std::pair<const char*, bool> cases[] = {
      {"app://velanto/index.html", true},        {"app://velanto/index.html?notice=restarted", true},
      {"app://velanto/index.html?view=indicator", true}, {"app://other/index.html", false},
      {"http://127.0.0.1:8443/", false},          {"https://soporte.velanto.com/", false},
      {"file:///etc/hostname", false},            {"data:text/html,<p>x</p>", false},
      {"about:blank", false},                     {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(AppPage::mayNavigate(QUrl(url)), allowed) << url;
}

TEST(ShellPiecesTest, OnlyWebMailAndPhoneAddressesLeaveTheProgram) {
  const std::pair<const char*, bool> cases[] = {
      {"https://soporte.velanto.com", true}, {"http://example.test/x", true}, {"mailto:a@b.test", true},
      {"tel:+58212000000", true},           {"HTTPS://A.TEST", true},         {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"app://velanto/index.html", false}, {"smb://host/share", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(AgentShell::mayOpenExternally(QUrl(url)), allowed) << url;
}

}  // namespace
}  // namespace velanto::app
