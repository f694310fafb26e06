#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

namespace velanto::app {

// A page that never leaves the app's origin: every navigation of any frame to
// another address (a followed link, a redirect, a script's location change, a
// form, a drop) is refused, so no other origin ever runs in a window and
// nothing but the app's own pages can reach the web channel or hear the shell's
// events. Addresses meant for the system browser go through the URL opener
// (new-window requests), never through a navigation in place.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

  // The rule, kept apart so it is tested without a web engine.
  static bool mayNavigate(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

// A window's view that refuses links and files dropped on it: the web engine
// would otherwise open a dropped address in place or hand the file to the
// page. Dropped plain text (into the server field) still works.
class AppView : public QWebEngineView {
  Q_OBJECT
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

}  // namespace velanto::app
