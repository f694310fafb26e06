#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.h"
#include "commands/shell_host.h"
#include "platform/desktop_access.h"
#include "platform/platform_probes.h"
#include "platform/input_synthesis.h"
#include "platform/screen_capture.h"
#include "state/session_guard.h"

class QSystemTrayIcon;
class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;

namespace velanto::app {

class ShellBridge;
class IndicatorView;

inline constexpr char kMainLabel[] = "main";
inline constexpr char kIndicatorLabel[] = "indicator";

// The desktop shell: the two windows, the tray, the managed session guard and
// the command dispatcher, all on the event-loop thread.
class AgentShell final : public QObject, public commands::ShellHost {
  Q_OBJECT
 public:
  explicit AgentShell(state::SessionGuard& guard);
  ~AgentShell() override;

  // Creates "main" then "indicator", then runs the setup step (the tray).
  // Answers an error description when start-up cannot go on.
  QString start();

  Result<std::string> dispatch(const std::string& name, const std::string& argsJson);
  // `answer` runs on the event-loop thread: before this returns, or later
  // for input, which is sent from the input queue's thread.
  void dispatchAsync(const std::string& name, const std::string& argsJson,
                     std::function<void(const Result<std::string>&)> answer);
  void broadcast(const QString& name, const QString& payloadJson);
  // Hands an address to the system's default handler; only web, mail and
  // telephone addresses ever leave the program.
  void openExternally(const QUrl& url);
  static bool mayOpenExternally(const QUrl& url);

  QWebEngineView* window(const QString& label) const;
  state::SessionGuard& guard() { return guard_; }

  // commands::ShellHost
  void emitToAll(std::string_view event, const nlohmann::ordered_json& payload) override;
  commands::IndicatorWindow* findIndicator() override;
  std::optional<std::int32_t> primaryMonitorWidth() override;
  void sessionArmed() override;
  void sessionDisarmed() override;
  bool post(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Disarms, announces null and hides the indicator, if a session is armed.
  void endSessionNow();

  // Tray reactions.
  void openMain();
  void requestCut();
  void quit();

 private:
  QWebEnginePage* makePage(QWebEngineView& view);
  void createMainWindow();
  void createIndicatorWindow();
  QString createTray();
  // Without its main page nothing could end the session: end it here.
  void mainPageLost();
  // Without the indicator the person has no cut button on screen.
  void indicatorPageLost();
  struct CrashBackoff {
    QElapsedTimer sinceLast;
    int delayMs = 0;
  };
  void desktopAccessChanged(const platform::DesktopAccess::Report& report);
  void reloadAfterCrash(QWebEnginePage* page, const QUrl& url, CrashBackoff& backoff);

  state::SessionGuard& guard_;
  std::unique_ptr<platform::ScreenCapturer> capturer_;
  std::unique_ptr<platform::InputSynthesizer> synthesizer_;
  std::unique_ptr<platform::PlatformProbes> probes_;
  // Null where the desktop needs no per-session grant (X11, Windows).
  std::unique_ptr<platform::DesktopAccess> access_;
  std::unique_ptr<platform::LocalInputMonitor> localInput_;
  std::unique_ptr<commands::CommandDispatcher> dispatcher_;
  // Declared after the dispatcher, so it is stopped (and its thread joined)
  // before the dispatcher and the facilities its jobs use go away.
  std::unique_ptr<commands::InputQueue> inputQueue_;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<QWebEngineView> main_;
  QPointer<IndicatorView> indicator_;
  std::unique_ptr<commands::IndicatorWindow> indicatorAdapter_;
  QVector<QPointer<ShellBridge>> bridges_;
  QSystemTrayIcon* tray_ = nullptr;
  CrashBackoff mainCrashes_;
  CrashBackoff indicatorCrashes_;
};

}  // namespace velanto::app
