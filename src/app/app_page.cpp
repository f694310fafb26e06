/*
 * Keeps a window on the app's own pages: navigation is decided by isAppOrigin alone, and drags
 * carrying a URL list are ignored at each stage while the rest go to the web engine's own
 * handling.
 */
#include "app/app_page.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include "app/app_scheme.h"

namespace velanto::app {

bool AppPage::mayNavigate(const QUrl& url) { return isAppOrigin(url); }

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return mayNavigate(url); }

namespace {

// Text dragged without a URL list passes, even if it spells an address; null data counts as
// carrying none.
bool carriesAddresses(const QMimeData* data) { return data != nullptr && data->hasUrls(); }

}  // namespace

void AppView::dragEnterEvent(QDragEnterEvent* event) {
  if (carriesAddresses(event->mimeData())) {
    event->ignore();
    return;
  }
  QWebEngineView::dragEnterEvent(event);
}

void AppView::dragMoveEvent(QDragMoveEvent* event) {
  if (carriesAddresses(event->mimeData())) {
    event->ignore();
    return;
  }
  QWebEngineView::dragMoveEvent(event);
}

void AppView::dropEvent(QDropEvent* event) {
  if (carriesAddresses(event->mimeData())) {
    event->ignore();
    return;
  }
  QWebEngineView::dropEvent(event);
}

}  // namespace velanto::app
