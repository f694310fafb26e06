#include "epoll_dispatcher.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace velanto::server {
namespace {

// What wakes each kind of notifier: the same readiness Qt's own dispatcher
// reads from poll(), so sockets see no difference. A hang-up or error is
// given to every kind, so that whoever watches the socket learns of it.
constexpr std::uint32_t kWakes[3] = {
    EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR,               // QSocketNotifier::Write
    EPOLLPRI | EPOLLHUP | EPOLLERR,               // QSocketNotifier::Exception
};
constexpr std::uint32_t kAsks[3] = {EPOLLIN | EPOLLRDHUP, EPOLLOUT, EPOLLPRI};

constexpr int kMaxEventsPerTurn = 512;

qint64 steadyNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) qFatal("epoll event dispatcher: cannot create its descriptors (errno %d)", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) qFatal("epoll event dispatcher: cannot watch its wake-up descriptor");
}

EpollEventDispatcher::~EpollEventDispatcher() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

EpollEventDispatcher::Watch *EpollEventDispatcher::watchFor(int fd) {
  if (fd < 0) return nullptr;
  if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 64);
  return &watches_[static_cast<size_t>(fd)];
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = static_cast<int>(notifier->type());
  Watch *watch = watchFor(fd);
  if (!watch || type < 0 || type > 2) return;
  if (watch->notifiers[type] && watch->notifiers[type] != notifier)
    qWarning("EpollEventDispatcher: a second notifier of the same kind for descriptor %d", fd);
  watch->notifiers[type] = notifier;
  watch->serial[type] = ++serial_;
  noteChange(fd);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = static_cast<int>(notifier->type());
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size() || type < 0 || type > 2) return;
  Watch &watch = watches_[static_cast<size_t>(fd)];
  if (watch.notifiers[type] != notifier) return;
  watch.notifiers[type] = nullptr;
  watch.serial[type] = 0;
  if (!watch.notifiers[0] && !watch.notifiers[1] && !watch.notifiers[2]) {
    // At once rather than before the next wait: the owner is about to close
    // the descriptor, and the number may come back for another socket
    // before then, which the kernel would then not be told about.
    setKernelMask(fd, watch, 0);
  } else {
    noteChange(fd);
  }
}

void EpollEventDispatcher::noteChange(int fd) {
  Watch &watch = watches_[static_cast<size_t>(fd)];
  if (watch.dirty) return;
  watch.dirty = true;
  changed_.push_back(fd);
}

// Notifiers are switched on and off many times a turn (a socket's writing
// starts and stops with each message); the kernel hears only the outcome.
void EpollEventDispatcher::applyChanges() {
  for (const int fd : changed_) {
    if (static_cast<size_t>(fd) >= watches_.size()) continue;
    Watch &watch = watches_[static_cast<size_t>(fd)];
    if (!watch.dirty) continue;
    watch.dirty = false;
    std::uint32_t mask = 0;
    for (int type = 0; type < 3; ++type)
      if (watch.notifiers[type]) mask |= kAsks[type];
    setKernelMask(fd, watch, mask);
  }
  changed_.clear();
}

void EpollEventDispatcher::setKernelMask(int fd, Watch &watch, std::uint32_t mask) {
  if (mask == watch.kernelMask && watch.inKernel == (mask != 0)) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.fd = fd;
  if (mask == 0) {
    // A descriptor already closed has left the kernel's set by itself.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev);
    watch.inKernel = false;
    watch.kernelMask = 0;
    --watched_;
    return;
  }
  int rc;
  if (watch.inKernel) {
    rc = epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  } else {
    rc = epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) {
    // Not a pollable descriptor (a regular file, say) or already closed:
    // poll() would have called it ready or invalid; nothing to wait for.
    qWarning("EpollEventDispatcher: cannot watch descriptor %d (errno %d)", fd, errno);
    if (watch.inKernel) --watched_;
    watch.inKernel = false;
    watch.kernelMask = 0;
    return;
  }
  if (!watch.inKernel) ++watched_;
  watch.inKernel = true;
  watch.kernelMask = mask;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) {
  if (timerId < 1 || interval < 0 || !object) return;
  // A very coarse timer keeps whole seconds, as Qt's own dispatcher does.
  if (timerType == Qt::VeryCoarseTimer) interval = (interval + 500) / 1000 * 1000;
  unregisterTimer(timerId);
  Timer timer;
  timer.object = object;
  timer.interval = interval;
  timer.type = timerType;
  timer.deadline = steadyNs() + interval * 1000000;
  timer.serial = ++serial_;
  timers_.emplace(timerId, timer);
  deadlines_.emplace(timer.deadline, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return false;
  deadlines_.erase({it->second.deadline, timerId});
  timers_.erase(it);
  return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object) {
  bool any = false;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.object == object) {
      deadlines_.erase({it->second.deadline, it->first});
      it = timers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const {
  QList<TimerInfo> list;
  for (const auto &[id, timer] : timers_)
    if (timer.object == object) list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
  return list;
}

int EpollEventDispatcher::remainingTime(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return -1;
  const qint64 left = it->second.deadline - steadyNs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
}

int EpollEventDispatcher::activateTimers() {
  if (deadlines_.empty()) return 0;
  const qint64 now = steadyNs();
  // The timers due now, as they are before any of them runs: one started or
  // restarted by a handler waits for the next turn, which keeps a zero timer
  // from starving the sockets.
  std::vector<std::pair<int, std::uint64_t>> due;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it)
    due.emplace_back(it->second, timers_.at(it->second).serial);
  int fired = 0;
  for (const auto &[id, serial] : due) {
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.serial != serial || it->second.running) continue;
    Timer &timer = it->second;
    deadlines_.erase({timer.deadline, id});
    timer.deadline += timer.interval * 1000000;
    if (timer.deadline < now) timer.deadline = now + timer.interval * 1000000;
    deadlines_.emplace(timer.deadline, id);
    timer.running = true;
    QObject *object = timer.object;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(object, &event);
    ++fired;
    // The handler may have stopped it, or stopped it and had its number
    // handed to a new timer.
    it = timers_.find(id);
    if (it != timers_.end() && it->second.serial == serial) it->second.running = false;
  }
  return fired;
}

int EpollEventDispatcher::waitTimeoutMs(bool mayBlock) const {
  if (!mayBlock) return 0;
  if (deadlines_.empty()) return -1;
  const qint64 left = deadlines_.begin()->first - steadyNs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
}

void EpollEventDispatcher::drainWakeUps() {
  // Read first, then allow the next wake-up to write: the other way round a
  // wake-up landing in between would be swallowed with the flag left set,
  // and every later one skipped.
  std::uint64_t count;
  while (::read(wakeFd_, &count, sizeof count) > 0) {
  }
  wakeUps_.storeRelease(0);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted_.storeRelaxed(0);
  emit awake();
  QCoreApplication::sendPostedEvents();

  const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
  const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
  // Anything posted meanwhile has written the wake-up descriptor, so a wait
  // returns at once for it.
  const bool mayBlock = (flags & QEventLoop::WaitForMoreEvents) && !interrupted_.loadRelaxed();
  if (mayBlock) emit aboutToBlock();
  if (interrupted_.loadRelaxed()) return false;

  int timeout = mayBlock ? -1 : 0;
  if (includeTimers) timeout = waitTimeoutMs(mayBlock);

  int handled = 0;
  if (!includeNotifiers) {
    // Only a wake-up may end this wait; sockets stay for a later turn.
    pollfd pfd{wakeFd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout) > 0) {
      drainWakeUps();
      ++handled;
    }
  } else {
    applyChanges();
    epoll_event events[kMaxEventsPerTurn];
    const int n = epoll_wait(epollFd_, events, kMaxEventsPerTurn, timeout);
    if (n < 0 && errno != EINTR) std::perror("epoll_wait");
    // Who is to hear of each readiness is fixed before anyone hears: a
    // callback may switch off, delete or replace any notifier.
    struct Ready {
      int fd;
      std::uint32_t events;
      std::uint64_t serial[3];
    };
    Ready ready[kMaxEventsPerTurn];
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        drainWakeUps();
        ++handled;
        continue;
      }
      if (static_cast<size_t>(fd) >= watches_.size()) continue;
      const Watch &watch = watches_[static_cast<size_t>(fd)];
      ready[count++] = {fd, events[i].events, {watch.serial[0], watch.serial[1], watch.serial[2]}};
    }
    QEvent activate(QEvent::SockAct);
    for (int i = 0; i < count; ++i) {
      const Ready &r = ready[i];
      for (int type = 0; type < 3; ++type) {
        if (!(r.events & kWakes[type]) || r.serial[type] == 0) continue;
        // Looked up afresh each time: the vector may have grown meanwhile.
        const Watch &watch = watches_[static_cast<size_t>(r.fd)];
        if (watch.serial[type] != r.serial[type] || !watch.notifiers[type]) continue;
        QCoreApplication::sendEvent(watch.notifiers[type], &activate);
        ++handled;
      }
    }
  }
  if (includeTimers) handled += activateTimers();
  return handled > 0;
}

void EpollEventDispatcher::wakeUp() {
  if (wakeUps_.testAndSetAcquire(0, 1)) {
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EpollEventDispatcher::interrupt() {
  interrupted_.storeRelaxed(1);
  wakeUp();
}

}  // namespace velanto::server
