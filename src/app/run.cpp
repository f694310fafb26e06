#include "app/run.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLoggingCategory>

#include <QThread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/agent_shell.h"
#include "app/app_scheme.h"
#include "app/display_check.h"
#include "platform/platform_factory.h"
#include "state/session_guard.h"

namespace velanto::app {
namespace {

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// What start-up prepares before the loop: the embedded page and icon. Built
// on its own thread with a large stack, the main thread waiting for it.
struct AppContext {
  QImage icon;
  std::string error;
};

void buildContext(AppContext& context) {
  if (!QFile::exists(QStringLiteral(":/dist/index.html"))) {
    context.error = "the embedded page is missing (index.html)";
    return;
  }
  context.icon.load(QStringLiteral(":/velanto/icons/128x128.png"));
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kStartupFailure;
}

// Qt aborts when it cannot reach the X server; find out first so start-up
// fails with its own message and status.
std::string displayProblem() {
#if defined(_WIN32) || defined(__APPLE__)
  return {};
#else
  QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() && platform::waylandSession()) {
    // On a Wayland session the windows go through Xwayland where there is
    // one: there the indicator keeps its place on top of the screen, which
    // a native Wayland window may not ask for (GNOME offers ordinary clients
    // no layer above the others). Without Xwayland they run natively: the
    // indicator is then an ordinary window the compositor places.
    platform = x11DisplayReachable() ? QByteArrayLiteral("xcb") : QByteArrayLiteral("wayland");
    qputenv("QT_QPA_PLATFORM", platform);
  }
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return {};
  if (!x11DisplayReachable()) return "no se pudo abrir la pantalla X";
  return {};
#endif
}

// The capture loop is paced by the page's timers, and Chromium slows the
// timers and the renderer of a page whose window is minimised or covered (to
// one wake-up a second): the technician's picture would fall to 1 frame a
// second whenever the person minimises the agent, which people do during
// support all the time. The switches go into the web engine's own variable,
// read when the application object is made, after anything already there.
void keepStreamingWhileHidden() {
  static const char* const kSwitches[] = {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                          "--disable-backgrounding-occluded-windows"};
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
  const QList<QByteArray> present = flags.split(' ');
  for (const char* flag : kSwitches) {
    if (present.contains(QByteArray(flag))) continue;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace

int runShell() {
  AppContext context;
  {
    std::unique_ptr<QThread> thread(QThread::create([&context] { buildContext(context); }));
    thread->setStackSize(kContextStack);
    thread->start();
    if (!thread->isRunning() && !thread->isFinished())
      return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(errno));
    thread->wait();
  }
  if (!context.error.empty()) return fail(context.error);

  if (const std::string problem = displayProblem(); !problem.empty())
    return fail("error al iniciar Velanto Soporte: " + problem);

  // Chromium refuses its sandbox when run as root; everyone else keeps it.
#if !defined(_WIN32)
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif

  keepStreamingWhileHidden();

  // The program writes no log; keep the web engine's start-up report quiet.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  registerAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int argc = 1;
  char name[] = "velanto-soporte-agent";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velanto Soporte"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
  QApplication::setOrganizationDomain(QStringLiteral("velanto.com"));
  QApplication::setDesktopFileName(QStringLiteral("com.velanto.velantosoporte"));
  if (!context.icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(context.icon)));
  // The indicator is hidden most of the time and never closes: the program
  // ends through the tray's Quit, not when the main window goes.
  QApplication::setQuitOnLastWindowClosed(false);

  state::SessionGuard guard;
  AgentShell shell(guard);
  if (const QString error = shell.start(); !error.isEmpty())
    return fail("error al iniciar Velanto Soporte: " + error.toStdString());
  return QApplication::exec();
}

void run() { std::exit(runShell()); }

}  // namespace velanto::app
