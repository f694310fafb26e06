#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "app/agent_shell.h"
#include "app/app_page.h"
#include "app/app_scheme.h"

namespace velanto::app {
namespace {

// A policy in a meta tag does not govern what stands before it, so it has to precede the first
// script. The second row has an upper-case tag with an attribute, where the insertion point is
// after the whole tag and the original spelling is kept; the third has no head, so the policy goes
// in front of everything.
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

// Parent steps are judged by where they lead, not refused outright: "/assets/../index.html" goes
// down one and up one and is served, while "/assets/../../x" climbs one level above the page
// folder and is refused.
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

TEST(ShellPiecesTest, TheBinaryChannelTakesOnlyItsThreeNumbers) {
  const auto args = [](const char* query) { return streamArguments(QUrlQuery(QString::fromUtf8(query))); };
  const std::optional<nlohmann::json> all = args("since=12&wait=2000&maxWidth=2560");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (nlohmann::json{{"since", 12}, {"wait", 2000}, {"maxWidth", 2560}}));
  EXPECT_EQ(args(""), nlohmann::json::object());
  // The largest that fits; the dispatcher refuses it as a frame id, not this parser.
  EXPECT_EQ((*args("since=9999999999999999999"))["since"], 9999999999999999999ull);
  for (const char* refused : {"since=1&since=2", "since=-1", "since=+1", "since=%201", "since=1e3", "since=",
                              "since=0x10", "since=99999999999999999999", "frame=1", "since=1&sessionId=x"}) {
    EXPECT_FALSE(args(refused)) << refused;
  }
}

// A query string does not change the answer. Addresses without a host, such as about:blank, data:
// and javascript:, are refused like foreign ones.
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

// The upper-case row passes because QUrl lowers the scheme when it parses. The app's own address
// is refused here, the reverse of mayNavigate.
TEST(ShellPiecesTest, OnlyWebMailAndPhoneAddressesLeaveTheProgram) {
  const std::pair<const char*, bool> cases[] = {
      {"https://soporte.velanto.com", true}, {"http://example.test/x", true}, {"mailto:a@b.test", true},
      {"tel:+58212000000", true},           {"HTTPS://A.TEST", true},         {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"app://velanto/index.html", false}, {"smb://host/share", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(AgentShell::mayOpenExternally(QUrl(url)), allowed) << url;
}

// The filters themselves, on a real page and view of the web engine, drawn
// nowhere (the offscreen platform): no display and no root needed.
// Made on first use and destroyed by main() before it returns: the web
// engine must go down while the application still exists, not among the
// static destructors after main, where its teardown can crash the process
// once every test has already passed.
std::unique_ptr<QApplication>& applicationHolder() {
  static std::unique_ptr<QApplication> app;
  return app;
}

QApplication& offscreenApplication() {
  std::unique_ptr<QApplication>& app = applicationHolder();
  if (!app) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "velanto_shell_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  return *app;
}

// The using declaration makes the protected handler public, so the test can ask for a verdict
// without loading anything.
struct NavigationProbe final : AppPage {
  using AppPage::AppPage;
  using AppPage::acceptNavigationRequest;
};

TEST(ShellFiltersTest, ThePageRefusesEveryNavigationOffTheAppWhateverItsKind) {
  offscreenApplication();
  NavigationProbe page;
  const QWebEnginePage::NavigationType kinds[] = {
      QWebEnginePage::NavigationTypeLinkClicked, QWebEnginePage::NavigationTypeTyped,
      QWebEnginePage::NavigationTypeFormSubmitted, QWebEnginePage::NavigationTypeReload,
      QWebEnginePage::NavigationTypeRedirect, QWebEnginePage::NavigationTypeOther};
  // Six kinds in two sorts of frame make 12 rounds of four addresses. A filter that looked only at
  // clicked links, or only at the main frame, would fail on a redirect or a subframe.
  for (QWebEnginePage::NavigationType kind : kinds) {
    for (bool mainFrame : {true, false}) {
      EXPECT_TRUE(page.acceptNavigationRequest(QUrl("app://velanto/index.html"), kind, mainFrame)) << kind;
      EXPECT_FALSE(page.acceptNavigationRequest(QUrl("http://127.0.0.1:8443/"), kind, mainFrame)) << kind;
      EXPECT_FALSE(page.acceptNavigationRequest(QUrl("file:///etc/hostname"), kind, mainFrame)) << kind;
      EXPECT_FALSE(page.acceptNavigationRequest(QUrl("data:text/html,<p>x</p>"), kind, mainFrame)) << kind;
    }
  }
}

// Qt hands moves and the drop only to a widget that took the drag's enter,
// so those two handlers are called straight.
struct DropProbe final : AppView {
  using AppView::AppView;
  using AppView::dragMoveEvent;
  using AppView::dropEvent;
};

TEST(ShellFiltersTest, TheViewRefusesDroppedAddressesAndFiles) {
  offscreenApplication();
  DropProbe view;
  view.resize(200, 100);
  const QPointF at(50, 50);
  for (const QList<QUrl>& urls : {QList<QUrl>{QUrl("https://elsewhere.test/")}, QList<QUrl>{QUrl::fromLocalFile("/etc/hostname")}}) {
    QMimeData data;
    // The address travels both as a URL list and as plain text, so the refusal is tried with both
    // forms present.
    data.setUrls(urls);
    data.setText(urls.front().toString());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Accepted beforehand, as are the move and the drop below, so that the refusal must come from
    // the view: a handler that left the event untouched would fail the check.
    enter.setAccepted(true);
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_FALSE(enter.isAccepted()) << urls.front().toString().toStdString();
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(true);
    view.dragMoveEvent(&move);
    EXPECT_FALSE(move.isAccepted());
    QDropEvent drop(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(true);
    view.dropEvent(&drop);
    EXPECT_FALSE(drop.isAccepted());
  }
}

}  // namespace
}  // namespace velanto::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (auto& app = velanto::app::applicationHolder()) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.reset();
  }
  return result;
}
