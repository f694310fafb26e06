#include "app/agent_shell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

#include "app/app_page.h"
#include "app/app_scheme.h"
#include "app/display_check.h"
#include "app/shell_bridge.h"
#include "commands/guard_commands.h"
#include "i18n/translate.h"
#include "platform/platform_factory.h"

namespace velanto::app {

// The indicator: the program hides and shows it, the person cannot close it.
class IndicatorView final : public AppView {
 public:
  using AppView::AppView;

 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

namespace {

class IndicatorAdapter final : public commands::IndicatorWindow {
 public:
  explicit IndicatorAdapter(QPointer<IndicatorView>& view) : view_(view) {}

  void moveTo(std::int32_t x, std::int32_t y) override {
    if (!view_) return;
    // Positions arrive in physical pixels of the primary screen; Qt places
    // windows in device-independent ones.
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    view_->move(origin + QPoint(int(std::floor(x / ratio)), int(std::floor(y / ratio))));
  }
  void setAlwaysOnTop(bool onTop) override {
    if (!view_) return;
    if (view_->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop)
      view_->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  }
  void show() override {
    if (!view_) return;
    view_->show();
    view_->raise();
  }
  void hide() override {
    if (view_) view_->hide();
  }

 private:
  QPointer<IndicatorView>& view_;
};

}  // namespace

AgentShell::AgentShell(state::SessionGuard& guard) : guard_(guard) {
  platform::PlatformSet platform = platform::makePlatform();
  capturer_ = std::move(platform.capturer);
  synthesizer_ = std::move(platform.synthesizer);
  probes_ = std::move(platform.probes);
  access_ = std::move(platform.access);
  localInput_ = platform::makeLocalInputMonitor();
  dispatcher_ = std::make_unique<commands::CommandDispatcher>(
      guard_, *this, commands::PlatformServices{*capturer_, *synthesizer_, *probes_, localInput_.get()});
  // Typing must never hold the event loop, where the person's cut is handled.
  inputQueue_ = std::make_unique<commands::InputQueue>();
  dispatcher_->runInputOn(inputQueue_.get());
  indicatorAdapter_ = std::make_unique<IndicatorAdapter>(indicator_);
}

AgentShell::~AgentShell() {
  // Quitting tears windows down; that is not a lost main page.
  if (main_) disconnect(main_, nullptr, this, nullptr);
  delete main_;
  delete indicator_;
  delete tray_;
}

QString AgentShell::start() {
  profile_ = QWebEngineProfile::defaultProfile();
  auto* handler = new AppSchemeHandler(
      [this](const nlohmann::json& args, AppSchemeHandler::StreamAnswer answer) {
        dispatcher_->dispatchStreamAsync(args, [answer = std::move(answer)](Result<std::string> reply) {
          answer(std::move(reply));
        });
      },
      this);
  profile_->installUrlSchemeHandler(kAppScheme, handler);
  if (bridgeBootstrapScript().isEmpty()) return QStringLiteral("falta el puente de la interfaz");

  createMainWindow();
  createIndicatorWindow();
  return createTray();
}

QWebEnginePage* AgentShell::makePage(QWebEngineView& view) {
  auto* page = new AppPage(profile_, &view);

  QWebEngineScript script;
  script.setName(QStringLiteral("velanto-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(bridgeBootstrapScript());
  page->scripts().insert(script);

  auto* channel = new QWebChannel(page);
  auto* bridge = new ShellBridge(*this, *page);
  channel->registerObject(QStringLiteral("velantoShell"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  bridges_.append(bridge);

  // Link clicks that ask for a new window (target "_blank", Ctrl or Shift)
  // go to the system browser; nothing ever opens a second web view.
  connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Not opening the request in a view drops it.
    if (request.isUserInitiated()) openExternally(request.requestedUrl());
  });
  view.setPage(page);
  return page;
}

namespace {

constexpr int kFirstReloadDelayMs = 250;
constexpr int kLongestReloadDelayMs = 30000;
constexpr qint64 kSteadyAfterMs = 10000;

}  // namespace

void AgentShell::reloadAfterCrash(QWebEnginePage* page, const QUrl& url, CrashBackoff& backoff) {
  // A renderer that keeps dying must not keep two cores busy restarting it:
  // crashes in quick succession wait longer and longer.
  if (backoff.sinceLast.isValid() && backoff.sinceLast.elapsed() < kSteadyAfterMs)
    backoff.delayMs = std::min(backoff.delayMs * 2, kLongestReloadDelayMs);
  else
    backoff.delayMs = kFirstReloadDelayMs;
  backoff.sinceLast.restart();
  QPointer<QWebEnginePage> target(page);
  QTimer::singleShot(backoff.delayMs, this, [target, url] {
    if (target) target->load(url);
  });
}

void AgentShell::createMainWindow() {
  auto* view = new AppView();
  view->setObjectName(QString::fromLatin1(kMainLabel));
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(QStringLiteral("Soporte de Velanto"));
  view->setMinimumSize(460, 580);
  view->resize(540, 720);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    view->move(area.x() + (area.width() - 540) / 2, area.y() + (area.height() - 720) / 2);
  }
  QWebEnginePage* page = makePage(*view);
  // The «Copiar» button writes the code to the system clipboard.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  // A dead renderer leaves a blank window: the session it carried ends first,
  // then the page starts afresh and says why.
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this, page](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            mainPageLost();
            reloadAfterCrash(page, appUrl(QStringLiteral("index.html?notice=restarted")), mainCrashes_);
          });
  connect(view, &QObject::destroyed, this, [this] { mainPageLost(); });
  // A new document in the main window (a reload, a followed link) drops the
  // session client with the old one; the guard must not outlive it.
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    if (guard_.is_active()) mainPageLost();
  });
  // After a renderer crash the engine may start the fresh document without
  // its document-creation scripts; the bridge script is idempotent, so it is
  // run again once an app page has loaded.
  connect(page, &QWebEnginePage::loadFinished, this, [page](bool ok) {
    if (ok && isAppOrigin(page->url())) page->runJavaScript(bridgeBootstrapScript(), QWebEngineScript::MainWorld);
  });
  main_ = view;
  page->load(appUrl(QStringLiteral("index.html")));
  view->show();
}

void AgentShell::createIndicatorWindow() {
  auto* view = new IndicatorView();
  view->setObjectName(QString::fromLatin1(kIndicatorLabel));
  // The bar never takes the keyboard focus, not even when clicked: a peer's
  // typing keeps landing where the person was working instead of flooding
  // the bar's page with key events, behind which its cut button's click
  // would wait.
  view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  view->setAttribute(Qt::WA_ShowWithoutActivating);
  view->setWindowTitle(QStringLiteral("Sesión activa — Soporte de Velanto"));
  view->setFixedSize(440, 64);
  QWebEnginePage* page = makePage(*view);
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this, page](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            indicatorPageLost();
            reloadAfterCrash(page, appUrl(QStringLiteral("index.html?view=indicator")), indicatorCrashes_);
          });
  indicator_ = view;
  page->load(appUrl(QStringLiteral("index.html?view=indicator")));
  // Created hidden: its page runs (and hears events) while no one sees it.
  // The native window exists from the start too, so it can be found, and
  // says before it is ever mapped that it has no taskbar entry.
  const WId id = view->winId();
#if defined(Q_OS_LINUX)
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    markSkipTaskbar(x11->display(), static_cast<unsigned long>(id));
#else
  Q_UNUSED(id);
#endif
}

QString AgentShell::createTray() {
  auto* menu = new QMenu();
  QAction* open = menu->addAction(QString::fromStdString(i18n::translate("agent.tray.open")));
  QAction* cut = menu->addAction(QString::fromStdString(i18n::translate("agent.tray.cutSession")));
  QAction* quitAction = menu->addAction(QString::fromStdString(i18n::translate("agent.tray.quit")));
  open->setObjectName(QStringLiteral("open"));
  cut->setObjectName(QStringLiteral("cut"));
  quitAction->setObjectName(QStringLiteral("quit"));
  connect(open, &QAction::triggered, this, &AgentShell::openMain);
  connect(cut, &QAction::triggered, this, &AgentShell::requestCut);
  connect(quitAction, &QAction::triggered, this, &AgentShell::quit);

  tray_ = new QSystemTrayIcon(QApplication::windowIcon());
  tray_->setContextMenu(menu);
  menu->setParent(nullptr);
  connect(tray_, &QObject::destroyed, menu, &QObject::deleteLater);
  // The right button opens the menu by itself; the left one does the same.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && tray_->contextMenu()) tray_->contextMenu()->popup(QCursor::pos());
  });
  // Without a tray host (a bare X server) the icon stays pending and appears
  // when a host starts; that is not a start-up failure.
  tray_->show();
  return {};
}

Result<std::string> AgentShell::dispatch(const std::string& name, const std::string& argsJson) {
  return dispatcher_->dispatchText(name, argsJson);
}

void AgentShell::dispatchAsync(const std::string& name, const std::string& argsJson,
                               std::function<void(const Result<std::string>&)> answer) {
  dispatcher_->dispatchTextAsync(name, argsJson, [this, answer = std::move(answer)](Result<std::string> reply) {
    if (QThread::currentThread() == thread()) return answer(reply);
    // From the input queue's thread: the shell outlives the queue (which is
    // joined while the shell is destroyed), so it is a safe place to post to.
    QMetaObject::invokeMethod(
        this, [answer, reply = std::move(reply)] { answer(reply); }, Qt::QueuedConnection);
  });
}

void AgentShell::broadcast(const QString& name, const QString& payloadJson) {
  // Only pages of the app's own origin hear the session's events.
  for (const auto& bridge : bridges_)
    if (bridge && bridge->trusted()) emit bridge->shellEvent(name, payloadJson);
}

bool AgentShell::mayOpenExternally(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto") ||
         scheme == QLatin1String("tel");
}

void AgentShell::openExternally(const QUrl& url) {
  if (mayOpenExternally(url)) QDesktopServices::openUrl(url);
}

QWebEngineView* AgentShell::window(const QString& label) const {
  if (label == QLatin1String(kMainLabel)) return main_.data();
  if (label == QLatin1String(kIndicatorLabel)) return indicator_.data();
  return nullptr;
}

void AgentShell::emitToAll(std::string_view event, const nlohmann::ordered_json& payload) {
  broadcast(QString::fromUtf8(event.data(), qsizetype(event.size())),
            QString::fromStdString(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

commands::IndicatorWindow* AgentShell::findIndicator() { return indicator_ ? indicatorAdapter_.get() : nullptr; }

std::optional<std::int32_t> AgentShell::primaryMonitorWidth() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(std::lround(screen->geometry().width() * screen->devicePixelRatio()));
}

void AgentShell::openMain() {
  if (!main_) return;
  if (main_->isMinimized()) main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  main_->show();
  main_->raise();
  main_->activateWindow();
}

void AgentShell::requestCut() {
  // The tray's cut disarms here, at once, like the indicator's: the main
  // page may be slow to hear the event; it still runs its own end and tells
  // the server.
  endSessionNow();
  emitToAll(commands::kCutSessionEvent, nullptr);
}

void AgentShell::quit() {
  guard_.clear();
  if (access_) access_->end();
  QCoreApplication::exit(0);
}

void AgentShell::endSessionNow() {
  if (guard_.is_active()) commands::endSessionGuardBody(guard_, *this);
}

void AgentShell::sessionArmed() {
  if (!access_) return;
  access_->begin([this](const platform::DesktopAccess::Report& report) { desktopAccessChanged(report); });
}

void AgentShell::sessionDisarmed() {
  if (access_) access_->end();
}

bool AgentShell::post(std::chrono::milliseconds delay, std::function<void()> task) {
  // Queued to the shell's own thread whichever thread asks; the timer is set
  // there too, and both go with the shell.
  return QMetaObject::invokeMethod(
      this,
      [this, delay, task = std::move(task)]() mutable {
        if (delay.count() <= 0) return task();
        QTimer::singleShot(delay, this, std::move(task));
      },
      Qt::QueuedConnection);
}

void AgentShell::desktopAccessChanged(const platform::DesktopAccess::Report& report) {
  using State = platform::DesktopAccess::State;
  const char* name = "waiting";
  switch (report.state) {
    case State::Waiting: name = "waiting"; break;
    case State::Active: name = "active"; break;
    case State::ViewOnly: name = "view_only"; break;
    case State::Refused: name = "refused"; break;
    case State::Unavailable: name = "unavailable"; break;
    case State::Failed: name = "failed"; break;
    case State::Closed: name = "closed"; break;
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["state"] = name;
  emitToAll(commands::kDesktopAccessEvent, payload);
  switch (report.state) {
    case State::Waiting:
    case State::Active:
    case State::ViewOnly:
      return;
    case State::Refused:
    case State::Unavailable:
    case State::Failed:
      // Nothing was shared: disarm here and now; the page, which waits for
      // this answer before accepting towards the server, declines the request.
      endSessionNow();
      return;
    case State::Closed:
      // The desktop's own stop button (its sharing indicator) is the
      // person's cut: the page tears its side down and tells the server.
      requestCut();
      return;
  }
}

void AgentShell::mainPageLost() { commands::endSessionGuardBody(guard_, *this); }

void AgentShell::indicatorPageLost() {
  if (!guard_.is_active()) return;
  // No session may run without its cut button on screen: disarm here and now,
  // then have the main page tear its session down and tell the server, as the
  // indicator's own cut button would have.
  commands::endSessionGuardBody(guard_, *this);
  emitToAll(commands::kCutSessionEvent, nullptr);
}

}  // namespace velanto::app
