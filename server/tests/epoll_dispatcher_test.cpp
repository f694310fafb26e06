// The epoll event dispatcher the server and these tests run on: what Qt's
// sockets, timers and cross-thread calls rely on from a dispatcher.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "epoll_dispatcher.h"

namespace velanto::server::testing {
namespace {

EpollEventDispatcher *dispatcher() {
  return qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() { closeBoth(); }
  void closeBoth() {
    for (int &f : fd)
      if (f >= 0) ::close(f), f = -1;
  }
  void send(char c = 'x') const { ASSERT_EQ(::write(fd[1], &c, 1), 1); }
  void drain() const {
    char buf[256];
    while (::read(fd[0], buf, sizeof buf) > 0) {
    }
  }
};

// A few turns of the loop without waiting.
void turns(int n) {
  for (int i = 0; i < n; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Turns, waiting as the loop would, until `done` or about five seconds of
// turns went by (a safety net only; no test depends on the time).
bool turnUntil(const std::function<bool()> &done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

TEST(EpollDispatcher, RunsThisProcess) { ASSERT_NE(dispatcher(), nullptr); }

TEST(EpollDispatcher, NotifiersFollowReadinessAndTheirSwitch) {
  Pair p;
  QSocketNotifier reader(p.fd[0], QSocketNotifier::Read);
  QSocketNotifier writer(p.fd[1], QSocketNotifier::Write);
  int reads = 0, writes = 0;
  QObject::connect(&reader, &QSocketNotifier::activated, [&] { ++reads; });
  QObject::connect(&writer, &QSocketNotifier::activated, [&] { ++writes; });
  writer.setEnabled(false);

  turns(3);
  EXPECT_EQ(reads, 0) << "nothing to read yet";
  p.send();
  ASSERT_TRUE(turnUntil([&] { return reads > 0; }));
  const int seen = reads;
  turns(3);
  EXPECT_GT(reads, seen) << "level-triggered: unread bytes keep waking the reader";
  p.drain();
  reads = 0;
  turns(3);
  EXPECT_EQ(reads, 0) << "drained";

  // Switched off with bytes waiting: silent; switched on again: heard at once.
  reader.setEnabled(false);
  p.send();
  turns(3);
  EXPECT_EQ(reads, 0);
  reader.setEnabled(true);
  ASSERT_TRUE(turnUntil([&] { return reads > 0; }));
  // Off and on again within one turn leaves it on.
  p.drain();
  reads = 0;
  reader.setEnabled(false);
  reader.setEnabled(true);
  p.send();
  ASSERT_TRUE(turnUntil([&] { return reads > 0; }));

  EXPECT_EQ(writes, 0);
  writer.setEnabled(true);
  ASSERT_TRUE(turnUntil([&] { return writes > 0; })) << "an empty socket is writable";
  writer.setEnabled(false);
  writes = 0;
  turns(3);
  EXPECT_EQ(writes, 0);

  // A peer that goes away wakes the reader (it then reads the end).
  p.drain();
  reads = 0;
  ::close(p.fd[1]);
  p.fd[1] = -1;
  ASSERT_TRUE(turnUntil([&] { return reads > 0; }));

  // Notifiers are not heard when the caller excludes them.
  Pair q;
  QSocketNotifier other(q.fd[0], QSocketNotifier::Read);
  int others = 0;
  QObject::connect(&other, &QSocketNotifier::activated, [&] { ++others; });
  q.send();
  QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
  EXPECT_EQ(others, 0);
  ASSERT_TRUE(turnUntil([&] { return others > 0; }));
}

TEST(EpollDispatcher, ANotifierGoneInACallbackIsNeverCalledNorIsItsDescriptorsNextOwner) {
  // Two sockets ready in the same turn; whichever is heard first deletes the
  // other's notifier, closes that socket and opens a new one, which gets the
  // same descriptor numbers back. The stale readiness must reach neither the
  // deleted notifier nor the newcomer's.
  auto a = std::make_unique<Pair>();
  auto b = std::make_unique<Pair>();
  std::unique_ptr<QSocketNotifier> na(new QSocketNotifier(a->fd[0], QSocketNotifier::Read));
  std::unique_ptr<QSocketNotifier> nb(new QSocketNotifier(b->fd[0], QSocketNotifier::Read));
  std::unique_ptr<Pair> fresh;
  std::unique_ptr<QSocketNotifier> freshNotifier;
  int calls = 0, freshCalls = 0;
  bool reused = false;
  auto firstHeard = [&](std::unique_ptr<QSocketNotifier> &otherNotifier, std::unique_ptr<Pair> &otherPair) {
    ++calls;
    if (!otherNotifier) return;
    const int oldFd = otherPair->fd[0];
    otherNotifier.reset();
    otherPair.reset();
    fresh = std::make_unique<Pair>();
    reused = fresh->fd[0] == oldFd || fresh->fd[1] == oldFd;
    const int sameNumber = fresh->fd[0] == oldFd ? fresh->fd[0] : fresh->fd[1];
    freshNotifier.reset(new QSocketNotifier(sameNumber, QSocketNotifier::Read));
    QObject::connect(freshNotifier.get(), &QSocketNotifier::activated, [&] { ++freshCalls; });
  };
  QObject::connect(na.get(), &QSocketNotifier::activated, [&] { firstHeard(nb, b); });
  QObject::connect(nb.get(), &QSocketNotifier::activated, [&] { firstHeard(na, a); });
  a->send();
  b->send();
  ASSERT_TRUE(turnUntil([&] { return calls > 0; }));
  turns(3);
  EXPECT_TRUE(reused) << "the kernel gave the closed numbers back";
  EXPECT_EQ(freshCalls, 0) << "the newcomer has nothing to read";
  // Whichever pair survived keeps being heard (its byte is unread), the
  // deleted one never: every call went to the first one heard.
  EXPECT_GE(calls, 2);
  // And the newcomer is heard once it has something to say, though its
  // number and interest match what the closed socket had.
  ASSERT_TRUE(fresh && freshNotifier);
  const int freshWriter = fresh->fd[0] == static_cast<int>(freshNotifier->socket()) ? fresh->fd[1] : fresh->fd[0];
  ASSERT_EQ(::write(freshWriter, "y", 1), 1);
  EXPECT_TRUE(turnUntil([&] { return freshCalls > 0; }));

  // A notifier that deletes itself in its own callback.
  Pair c;
  auto *self = new QSocketNotifier(c.fd[0], QSocketNotifier::Read);
  int selfCalls = 0;
  QObject::connect(self, &QSocketNotifier::activated, [&] {
    ++selfCalls;
    delete self;
  });
  c.send();
  ASSERT_TRUE(turnUntil([&] { return selfCalls > 0; }));
  turns(3);
  EXPECT_EQ(selfCalls, 1);
}

TEST(EpollDispatcher, ManyDescriptorsOnlyTheReadyOnesAreHeard) {
  // More sockets than poll() is usually given, past the default soft limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 8192) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  const int count = static_cast<int>(std::min<rlim_t>(3000, (lim.rlim_cur - 200) / 2));
  ASSERT_GT(count, 400);
  const int watchedBefore = dispatcher()->watchedDescriptors();
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  std::vector<int> heard(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    notifiers.emplace_back(new QSocketNotifier(pairs.back()->fd[0], QSocketNotifier::Read));
    QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, [&, i] {
      ++heard[static_cast<size_t>(i)];
      pairs[static_cast<size_t>(i)]->drain();
    });
  }
  // Every seventh socket speaks, more of them than one wait returns.
  int speaking = 0;
  for (int i = 0; i < count; i += 7, ++speaking) pairs[static_cast<size_t>(i)]->send();
  turns(1);
  EXPECT_EQ(dispatcher()->watchedDescriptors(), watchedBefore + count);
  ASSERT_TRUE(turnUntil([&] {
    int n = 0;
    for (int i = 0; i < count; i += 7) n += heard[static_cast<size_t>(i)] > 0;
    return n == speaking;
  }));
  for (int i = 0; i < count; ++i) EXPECT_EQ(heard[static_cast<size_t>(i)], i % 7 == 0 ? 1 : 0) << "socket " << i;
  notifiers.clear();
  EXPECT_EQ(dispatcher()->watchedDescriptors(), watchedBefore);
}

TEST(EpollDispatcher, TimersOfEveryKind) {
  struct Row {
    Qt::TimerType type;
    int interval;
    int registeredAs;
  };
  const Row rows[] = {{Qt::PreciseTimer, 15, 15}, {Qt::CoarseTimer, 40, 40}, {Qt::VeryCoarseTimer, 700, 1000}};
  QObject owner;
  std::vector<std::unique_ptr<QTimer>> timers;
  std::vector<int> fired;
  for (const Row &row : rows) {
    auto timer = std::make_unique<QTimer>(&owner);
    timer->setTimerType(row.type);
    timer->setInterval(row.interval);
    timers.push_back(std::move(timer));
  }
  fired.assign(timers.size(), 0);
  std::vector<int> order;
  for (size_t i = 0; i < timers.size(); ++i) {
    QObject::connect(timers[i].get(), &QTimer::timeout, [&, i] {
      if (fired[i]++ == 0) order.push_back(static_cast<int>(i));
    });
    timers[i]->start();
  }
  const auto listed = dispatcher()->registeredTimers(&owner);
  EXPECT_TRUE(listed.isEmpty()) << "the timers belong to the QTimers, not their parent";
  for (size_t i = 0; i < timers.size(); ++i) {
    const auto infos = dispatcher()->registeredTimers(timers[i].get());
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0].interval, rows[i].registeredAs);
    EXPECT_EQ(infos[0].timerType, rows[i].type);
    const int left = dispatcher()->remainingTime(infos[0].timerId);
    EXPECT_GE(left, 0);
    EXPECT_LE(left, rows[i].registeredAs);
  }
  ASSERT_TRUE(turnUntil([&] { return fired[2] > 0; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << "shortest first";
  EXPECT_GT(fired[0], fired[2]) << "repeating";
  for (auto &t : timers) t->stop();
  for (auto &t : timers) EXPECT_TRUE(dispatcher()->registeredTimers(t.get()).isEmpty());
  EXPECT_EQ(dispatcher()->remainingTime(987654), -1);

  // A single-shot timer fires once.
  QTimer once;
  once.setSingleShot(true);
  once.setInterval(5);
  int onceFired = 0;
  QObject::connect(&once, &QTimer::timeout, [&] { ++onceFired; });
  once.start();
  ASSERT_TRUE(turnUntil([&] { return onceFired > 0; }));
  QTimer later;
  later.setSingleShot(true);
  later.start(30);
  ASSERT_TRUE(turnUntil([&] { return !later.isActive(); }));
  EXPECT_EQ(onceFired, 1);
}

TEST(EpollDispatcher, ZeroTimersFireEveryTurnWithoutStarvingSockets) {
  QTimer zero;
  zero.setInterval(0);
  int ticks = 0;
  QObject::connect(&zero, &QTimer::timeout, [&] { ++ticks; });
  zero.start();
  turns(5);
  EXPECT_EQ(ticks, 5) << "once a turn";

  Pair p;
  QSocketNotifier reader(p.fd[0], QSocketNotifier::Read);
  int readTick = -1;
  QObject::connect(&reader, &QSocketNotifier::activated, [&] {
    if (readTick < 0) readTick = ticks;
    p.drain();
  });
  const int before = ticks;
  p.send();
  ASSERT_TRUE(turnUntil([&] { return readTick >= 0; }));
  EXPECT_LE(readTick - before, 1) << "the socket was heard in the next turn, the zero timer notwithstanding";
}

TEST(EpollDispatcher, TimersStoppedByAHandlerDoNotFireAndAHandlerIsNotReentered) {
  // Two bare timers due in the same turn: whichever fires first kills both
  // (QTimer would hide a stray event by checking its id; a bare QObject
  // takes whatever timer event it is sent).
  struct Killer : QObject {
    int ids[2] = {0, 0};
    int fired = 0;
    void timerEvent(QTimerEvent *) override {
      ++fired;
      for (int &id : ids)
        if (id) killTimer(id), id = 0;
    }
  } killer;
  killer.ids[0] = killer.startTimer(10, Qt::PreciseTimer);
  killer.ids[1] = killer.startTimer(10, Qt::PreciseTimer);
  QThread::msleep(30);  // both overdue when the next turn looks
  turns(2);
  EXPECT_EQ(killer.fired, 1);

  // A handler that runs a nested loop is not called again from inside it,
  // while other timers go on.
  QTimer outer, inner;
  int outerDepth = 0, outerMaxDepth = 0, innerFired = 0;
  outer.setInterval(0);
  inner.setInterval(0);
  QObject::connect(&inner, &QTimer::timeout, [&] { ++innerFired; });
  QObject::connect(&outer, &QTimer::timeout, [&] {
    outerMaxDepth = std::max(outerMaxDepth, ++outerDepth);
    const int start = innerFired;
    turnUntil([&] { return innerFired >= start + 3; });
    --outerDepth;
    outer.stop();
  });
  outer.start();
  inner.start();
  turnUntil([&] { return !outer.isActive(); });
  EXPECT_EQ(outerMaxDepth, 1);
  EXPECT_GE(innerFired, 3);
}

TEST(EpollDispatcher, OtherThreadsWakeAWaitingLoopWithPostsOrAnInterrupt) {
  // Posted calls from another thread, many of them, while the loop waits
  // with nothing else to do.
  QObject receiver;
  QEventLoop loop;
  int delivered = 0;
  constexpr int kPosts = 2000;
  std::thread poster([&] {
    QThread::msleep(20);
    for (int i = 0; i < kPosts; ++i) {
      QMetaObject::invokeMethod(&receiver, [&] {
        if (++delivered == kPosts) loop.quit();
      }, Qt::QueuedConnection);
    }
  });
  QTimer safety;
  safety.setSingleShot(true);
  bool safetyFired = false;
  QObject::connect(&safety, &QTimer::timeout, [&] { safetyFired = true, loop.quit(); });
  safety.start(10000);
  loop.exec();
  poster.join();
  EXPECT_FALSE(safetyFired);
  EXPECT_EQ(delivered, kPosts);

  // An interrupt ends a wait that nothing else would end.
  EpollEventDispatcher *const mine = dispatcher();
  std::atomic<bool> interrupted{false};
  safetyFired = false;
  safety.start(10000);
  std::thread interrupter([&] {
    QThread::msleep(20);
    interrupted = true;
    mine->interrupt();
  });
  // Nothing else ends this wait but the safety timer, which must not be the one.
  while (!interrupted && !safetyFired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  interrupter.join();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(safetyFired);
  safety.stop();

  // wakeUp alone, from another thread, also ends a wait.
  std::atomic<bool> woke{false};
  safety.start(10000);
  std::thread waker([&] {
    QThread::msleep(20);
    woke = true;
    mine->wakeUp();
  });
  while (!woke && !safetyFired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  waker.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(safetyFired);
  safety.stop();
}

}  // namespace
}  // namespace velanto::server::testing
