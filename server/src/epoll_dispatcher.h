// An event dispatcher for Linux built on epoll, for processes that hold
// thousands of sockets. Qt's own dispatcher hands every socket to poll() on
// every turn of the loop, so each turn costs in proportion to the number of
// connections held, however few of them have anything to say; here a socket
// costs nothing while it is quiet.
//
// It keeps Qt's contract: socket notifiers are level-triggered and activated
// with QEvent::SockAct, timers get QTimerEvents (each due timer at most once a
// turn, never again while its own handler runs), posted events are sent at
// the start of every turn and a post from any thread wakes a waiting loop.
// Install it for the main thread before the application object exists:
//
//   QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velanto::server {

class EpollEventDispatcher final : public QAbstractEventDispatcher {
  Q_OBJECT

 public:
  explicit EpollEventDispatcher(QObject *parent = nullptr);
  ~EpollEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

  void registerSocketNotifier(QSocketNotifier *notifier) override;
  void unregisterSocketNotifier(QSocketNotifier *notifier) override;

  using QAbstractEventDispatcher::registerTimer;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject *object) override;
  QList<TimerInfo> registeredTimers(QObject *object) const override;
  int remainingTime(int timerId) override;

  void wakeUp() override;
  void interrupt() override;

  // Sockets currently watched by the kernel on this dispatcher's behalf.
  int watchedDescriptors() const { return watched_; }

 private:
  struct Watch {
    QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
    // Which registration a notifier slot holds, so that a readiness seen
    // before a callback closed the socket (and the descriptor came back for
    // another socket) is never delivered to the newcomer.
    std::uint64_t serial[3] = {0, 0, 0};
    std::uint32_t kernelMask = 0;
    bool inKernel = false;
    bool dirty = false;
  };
  struct Timer {
    QObject *object = nullptr;
    qint64 interval = 0;  // milliseconds
    Qt::TimerType type = Qt::CoarseTimer;
    qint64 deadline = 0;  // steady clock, nanoseconds
    std::uint64_t serial = 0;
    bool running = false;  // its event is being delivered
  };

  Watch *watchFor(int fd);
  void noteChange(int fd);
  void applyChanges();
  void setKernelMask(int fd, Watch &watch, std::uint32_t mask);
  int activateTimers();
  int waitTimeoutMs(bool mayBlock) const;
  void drainWakeUps();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  QAtomicInt wakeUps_ = 0;
  QAtomicInt interrupted_ = 0;
  int watched_ = 0;
  std::uint64_t serial_ = 0;
  std::vector<Watch> watches_;  // by descriptor
  std::vector<int> changed_;
  std::unordered_map<int, Timer> timers_;
  std::set<std::pair<qint64, int>> deadlines_;  // (deadline, timer id)
};

}  // namespace velanto::server
