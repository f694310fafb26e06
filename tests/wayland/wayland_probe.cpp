// A Wayland client for the Wayland tests: a full-screen window showing four
// coloured quadrants (what a screenshot of the desktop must show) and a
// marker whose colour the test sets on standard input ("marker RRGGBB";
// answers "painted <epoch ms>" once the compositor asked for the frame;
// "animate" repaints a square of its own every 16 ms, so the compositor has
// a new frame to deliver as often as it can).
// Every pointer and key event it receives is printed as a JSON line, so the
// test sees what landed.
#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void line(const QString& text) {
  std::printf("%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

QString quoted(const QString& text) {
  QString out = text;
  out.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\""), QLatin1String("\\\""));
  return QLatin1Char('"') + out + QLatin1Char('"');
}

class Probe final : public QWidget {
 public:
  Probe() {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::BlankCursor);
  }
  void animate() {
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
      ++tick_;
      update(QRect(100, height() - 300, 200, 200));
    });
    timer->start(16);
  }
  void setMarker(QColor colour) {
    marker_ = colour;
    pendingPaint_ = true;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(0, 0, w / 2, h / 2, QColor(255, 0, 0));
    p.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(0, 255, 0));
    p.fillRect(0, h / 2, w / 2, h - h / 2, QColor(0, 0, 255));
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(255, 255, 0));
    // The marker: right of the centre, clear of the agent's windows.
    p.fillRect(w * 3 / 4 - 100, h / 4 - 100, 200, 200, marker_);
    if (tick_ > 0) p.fillRect(100, h - 300, 200, 200, QColor::fromHsv(int(tick_ * 7) % 360, 255, 255));
    if (pendingPaint_) {
      pendingPaint_ = false;
      line(QStringLiteral("painted %1").arg(QDateTime::currentMSecsSinceEpoch()));
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    const QPointF g = e->globalPosition();
    line(QStringLiteral("{\"event\":\"press\",\"button\":%1,\"x\":%2,\"y\":%3}").arg(int(e->button())).arg(g.x()).arg(g.y()));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    line(QStringLiteral("{\"event\":\"release\",\"button\":%1}").arg(int(e->button())));
  }
  void wheelEvent(QWheelEvent* e) override {
    line(QStringLiteral("{\"event\":\"wheel\",\"dy\":%1}").arg(e->angleDelta().y()));
  }
  void keyPressEvent(QKeyEvent* e) override {
    line(QStringLiteral("{\"event\":\"key\",\"key\":%1,\"text\":%2}").arg(e->key()).arg(quoted(e->text())));
  }
  void focusInEvent(QFocusEvent*) override { line(QStringLiteral("{\"event\":\"focus\"}")); }

 private:
  QColor marker_{0, 0, 0};
  bool pendingPaint_ = false;
  qint64 tick_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Probe probe;
  probe.setWindowTitle(QStringLiteral("wayland_probe"));
  probe.showFullScreen();
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &probe, [&probe, &input] {
    std::string command;
    if (!std::getline(std::cin, command)) {
      input.setEnabled(false);
      return;
    }
    if (command == "animate") probe.animate();
    if (command.rfind("marker ", 0) == 0) probe.setMarker(QColor(QString::fromStdString("#" + command.substr(7))));
  });
  line(QStringLiteral("ready %1").arg(QGuiApplication::platformName()));
  return app.exec();
}
