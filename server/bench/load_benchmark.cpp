// Load benchmark of the support server (a separate command, not a test): the
// real server program on loopback, N agents registered and connected and held
// idle, K of them in sessions with a technician (join, consent), signaling
// relayed between the two at a given rate, then every session ended.
//
// Prints sessions set up per second, the server's resident memory per idle
// session, relay latency (client to client through the server) p50/p99 at the
// given rate, and the rate at which relaying saturates. Bounded: at most
// 20000 sessions and a few minutes; the server listens on 127.0.0.1 only.
//
//   velanto_server_load_benchmark [--sessions N] [--active K] [--rate MSG_PER_S] [--seconds S]
//                                 [--server-dispatcher epoll|qt]
//
// The clients here run on the epoll dispatcher whatever the server runs on,
// so that the figures are the server's and not those of thousands of client
// sockets polled each turn; `--server-dispatcher qt` runs the server on Qt's
// own loop for comparison.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "epoll_dispatcher.h"

namespace {

constexpr char kTechToken[] = "bench-technician-token-0123456789";
constexpr char kBotToken[] = "bench-bot-token-0123456789abcdef";

// One clock for the whole process, started at the top of main before the first reading. The
// relay's sender and receiver both read it here, so the difference of two readings is a true
// latency with no clocks to align.
QElapsedTimer clockTimer;
qint64 nowNs() { return clockTimer.nsecsElapsed(); }

// Runs the event loop until done() holds or limitMs has passed, and returns false on a timeout.
// done() is tested first, so a condition already met returns at once. The callers ignore the
// result and look at their own counters afterwards. With a done() that stays false it serves as a
// pause during which sockets and timers are still served, which a plain sleep would not do.
bool pump(const std::function<bool()> &done, qint64 limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Resident memory in kB from the VmRSS line: for "VmRSS:  12345 kB" the label is cut off, the rest
// trimmed, and the first word, 12345, converted. Gives -1 when the process is gone or the line is
// absent.
qint64 rssKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}

// CPU time (user + system) the process has used, in milliseconds.
double cpuMs(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray stat = f.readAll();
  // The command name stands in parentheses and may itself hold spaces or a ')', so the split
  // starts behind the last ')' and the blank after it. Index 0 is then the state, field 3 of the
  // line, which puts user time (field 14) at index 11 and system time (field 15) at index 12.
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
  // Ticks become milliseconds through the system's tick rate: at 100 ticks per second, 250 ticks
  // are 2500 ms.
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first three words of the file, the 1, 5 and 15 minute averages, or an empty string when it
// cannot be read.
QString loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

// Takes a copy because it sorts. The index is p percent of the size, cut to a whole number: of 200
// values p50 is index 100 and p99 index 198. The min keeps p = 100 on the last element, and an
// empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Kept behind a unique_ptr, because signal handlers hold raw pointers to it that must survive the
// growth of the vector.
struct Agent {
  std::unique_ptr<QWebSocket> ws;
  QString sessionId;
  QString code;
  bool ready = false;
};

struct Pair {
  // Not owned: it points into the agents vector of main, which is declared before the pairs and so
  // outlives them.
  Agent *agent = nullptr;
  bool bot = false;  // a bot instead of a technician: one request and its answer
  std::unique_ptr<QWebSocket> tech;
  bool authed = false;
  // Set when the consent decision reaches the joining side. Only such pairs relay messages and are
  // asked to end.
  bool active = false;
  bool ended = false;
};

// Registers `count` sessions and connects and authenticates their agents,
// 64 at a time. The agents stay connected as long as the result lives.
std::vector<std::unique_ptr<Agent>> registerAgents(quint16 port, int count, int *failedOut, double *secondsOut) {
  QNetworkAccessManager nam;
  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(static_cast<size_t>(count));
  // inFlight covers an agent from its registration request up to auth_ok, so the limit of 64
  // bounds both steps together and not just the HTTP requests.
  int started = 0, ready = 0, failed = 0, inFlight = 0;
  const QUrl registerUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/agent/register").arg(port));
  const QUrl signalingUrl(QStringLiteral("ws://127.0.0.1:%1/ws/signaling").arg(port));
  // Fills the free slots. The handlers below call it again whenever a slot is freed, so the work
  // drives itself while pump runs. It is a std::function so that the handlers inside it can name
  // it.
  std::function<void()> startMore = [&] {
    while (inFlight < 64 && started < count) {
      ++started;
      ++inFlight;
      QNetworkRequest req(registerUrl);
      req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
      req.setRawHeader("Origin", "app://velanto");
      QNetworkReply *reply = nam.post(req, QByteArray("{}"));
      // The locals are captured by reference, which holds because the pump below keeps this
      // function on the stack while replies arrive.
      QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
        reply->deleteLater();
        const QJsonObject reg = QJsonDocument::fromJson(reply->readAll()).object();
        // A network or HTTP error and a body that is not a filled JSON object both count as
        // failed, and the slot goes to the next agent.
        if (reply->error() != QNetworkReply::NoError || reg.isEmpty()) {
          ++failed;
          --inFlight;
          startMore();
          return;
        }
        auto agent = std::make_unique<Agent>();
        // The raw pointer stays valid when the unique_ptr is moved into the vector below, as the
        // object itself does not move.
        Agent *a = agent.get();
        a->sessionId = reg.value(QStringLiteral("session_id")).toString();
        a->code = reg.value(QStringLiteral("code")).toString();
        a->ws = std::make_unique<QWebSocket>(QStringLiteral("app://velanto"));
        const QString secret = reg.value(QStringLiteral("agent_secret")).toString();
        QObject::connect(a->ws.get(), &QWebSocket::connected, [a, secret] {
          a->ws->sendTextMessage(QString::fromUtf8(compact(
              {{"type", "auth"}, {"role", "agent"}, {"session_id", a->sessionId}, {"token", secret}})));
        });
        QObject::connect(a->ws.get(), &QWebSocket::textMessageReceived, [&, a](const QString &text) {
          // The ready flag makes a second match harmless: an agent counts once and frees one slot.
          // The quotes are part of the search, which suits the compact JSON text of the messages.
          if (!a->ready && text.contains(QLatin1String("\"auth_ok\""))) {
            a->ready = true;
            ++ready;
            --inFlight;
            startMore();
          }
        });
        a->ws->open(signalingUrl);
        agents.push_back(std::move(agent));
      });
    }
  };
  QElapsedTimer setup;
  setup.start();
  startMore();
  // Waits at most five minutes. An agent that registered but never got auth_ok is in neither count
  // and is added to the failures afterwards: with 5000 asked, 4990 ready and 4 failed, the caller
  // is told 10.
  pump([&] { return ready + failed >= count; }, 300000);
  *secondsOut = static_cast<double>(setup.nsecsElapsed()) / 1e9;
  *failedOut = failed + (count - ready - failed);
  // These handlers refer to counters and to startMore, which end with this function, so they must
  // be gone before it returns. The connected handlers may stay: they hold only copies. Main later
  // attaches its own message handler to the same sockets.
  for (auto &a : agents) QObject::disconnect(a->ws.get(), &QWebSocket::textMessageReceived, nullptr, nullptr);
  return agents;
}

}  // namespace

// Runs in two roles. Started normally it launches the server, then a second copy of itself with
// --hold, and measures in a fixed order: idle memory, joining, relay latency, saturation, ending.
// Started with --hold it only connects idle agents to a given port and keeps them until it is
// killed.
int main(int argc, char **argv) {
  // Must come before the application object is built, which would otherwise create a dispatcher of
  // its own. The application takes ownership.
  QCoreApplication::setEventDispatcher(new velanto::server::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  // Line buffering sends each line out at once even into a pipe. The holding copy depends on it:
  // it prints its one line and then stays in the event loop, while the parent waits for that line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  clockTimer.start();
  int sessions = 5000, active = 200, seconds = 5;
  double rate = 2000;
  const QStringList args = app.arguments();
  // Options are read as name and value pairs, so a name must stand at an odd position. Names not
  // listed here are passed over; some of them are looked up separately below.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--sessions")) sessions = std::clamp(args[i + 1].toInt(), 1, 20000);
    else if (args[i] == QLatin1String("--active")) active = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--rate")) rate = std::clamp(args[i + 1].toDouble(), 1.0, 100000.0);
    else if (args[i] == QLatin1String("--seconds")) seconds = std::clamp(args[i + 1].toInt(), 1, 30);
  }
  // Done after the loop so that the order of the options does not matter: --active 300 --sessions
  // 100 gives 100 active.
  active = std::clamp(active, 1, sessions);
  if (args.contains(QLatin1String("--hold"))) {
    const int hold = std::clamp(args.value(args.indexOf(QLatin1String("--hold")) + 1).toInt(), 1, 20000);
    const auto holdPort = static_cast<quint16>(args.value(args.indexOf(QLatin1String("--port")) + 1).toUInt());
    int failed = 0;
    double secs = 0;
    const auto held = registerAgents(holdPort, hold, &failed, &secs);
    // The parent splits this line at the blanks and reads the fields by position: ready, seconds,
    // failed, as in "held 4990 12.345 10". The order and the newline must match what it expects.
    std::printf("held %d %.3f %d\n", hold - failed, secs, failed);
    return app.exec();  // until the benchmark ends it
  }
  QString serverBinary = QStringLiteral(VELANTO_SERVER_BINARY);
  if (args.contains(QLatin1String("--server"))) serverBinary = args.value(args.indexOf(QLatin1String("--server")) + 1);

  // Two sockets per session here and one in the server: more than the usual 1024 descriptors.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // For 5000 sessions this is 19096 descriptors. The limit is raised before any process is started
  // because children inherit it, and both the server and the holding copy need it.
  const rlim_t wanted = static_cast<rlim_t>(sessions) * 3 + 4096;
  if (lim.rlim_cur < wanted) {
    // First tries to lift the soft limit to the wanted number, and the hard limit too if it is
    // lower. Lifting the hard limit takes privileges.
    rlimit raised{std::max(lim.rlim_cur, std::min(wanted, std::max(lim.rlim_max, wanted))),
                  std::max(lim.rlim_max, wanted)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // Without privileges the soft limit can still go up to the hard one: with soft 1024, hard
      // 4096 and 19096 wanted, this settles at 4096.
      raised.rlim_cur = lim.rlim_max;
      raised.rlim_max = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Read back, since what counts is the limit in force and not the one asked for. A run that
    // could not hold its sockets stops here.
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted) {
      std::fprintf(stderr, "Only %llu file descriptors: run as root or raise ulimit -n to %llu.\n",
                   static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(wanted));
      return 2;
    }
  }

  // The server, configured for one client address holding every session.
  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VELANTO_TECHNICIAN_TOKEN"), QString::fromLatin1(kTechToken));
  env.insert(QStringLiteral("VELANTO_BOT_TOKEN"), QString::fromLatin1(kBotToken));
  if (args.contains(QLatin1String("--server-dispatcher")))
    env.insert(QStringLiteral("VELANTO_EVENT_DISPATCHER"), args.value(args.indexOf(QLatin1String("--server-dispatcher")) + 1));
  server.setProcessEnvironment(env);
  server.setStandardOutputFile(QProcess::nullDevice());
  // Wide enough that none of the count limits below cuts in. With 5000 idle and 5000 active there
  // are 10000 sessions and 15000 sockets, against a limit of 20100.
  const QString big = QString::number(sessions * 4 + 100);
  // Port 0 leaves the choice of a free port to the system; the number is then read from the
  // server's own log.
  server.start(serverBinary, {"--listen", "127.0.0.1", "--port", "0", "--max-sessions", big, "--max-sessions-per-address", big,
                              "--max-registrations-per-address", big, "--max-connections-per-address", big,
                              "--max-connections", big, "--max-bytes-in-flight-per-address", QString::number(sessions + 64) + "MiB",
                              // Every client of this benchmark is one address of one network.
                              "--max-sessions-per-network", big, "--max-connections-per-network", big,
                              "--connection-rate-per-address", big, "--max-queued-bytes-per-address", "1GiB",
                              "--code-ttl", "30m", "--console-dir", "/nonexistent"});
  quint16 port = 0;
  QByteArray serverLog;
  pump(
      [&] {
        // The log is collected and parsed anew on each turn because a line may arrive in pieces. A
        // half line does not parse, yields an empty object and is seen whole later.
        serverLog += server.readAllStandardError();
        for (const QByteArray &line : serverLog.split('\n')) {
          const QJsonObject o = QJsonDocument::fromJson(line).object();
          if (o.value(QStringLiteral("event")).toString() == QLatin1String("listen")) {
            port = static_cast<quint16>(o.value(QStringLiteral("port")).toInt());
          }
        }
        // start() leaves the NotRunning state at once, so finding it here means that the server
        // failed to start or has exited, and waiting out the limit would be pointless.
        return port != 0 || server.state() == QProcess::NotRunning;
      },
      10000);
  if (port == 0) {
    std::fprintf(stderr, "The server did not start: %s\n", serverLog.constData());
    return 1;
  }
  // The server's log is not read from here on: drop it rather than let the pipe fill.
  QObject::connect(&server, &QProcess::readyReadStandardError, [&] { server.readAllStandardError(); });
  const qint64 pid = server.processId();
  // A pause before the baseline is read, so that memory still being taken during start-up is not
  // charged to the sessions.
  pump([] { return false; }, 300);
  const qint64 baseRss = rssKb(pid);
  std::printf("Server load benchmark: %d idle sessions and %d active, %.0f msg/s for %d s, server on the %s dispatcher "
              "(load average %s)\n",
              sessions, active, rate, seconds, env.value(QStringLiteral("VELANTO_EVENT_DISPATCHER"), QStringLiteral("epoll")) == QLatin1String("qt") ? "qt" : "epoll",
              qPrintable(loadAverage()));

  // ---- N idle agents, held by a process of their own ------------------------------
  // So that this process, which measures the relay, polls only its own few sockets.
  QProcess holder;
  holder.start(QCoreApplication::applicationFilePath(), {"--hold", QString::number(sessions), "--port", QString::number(port)});
  QByteArray held;
  // Waits for the newline, not just for some output, so that the figures are complete. The limit
  // is longer than the 300 s the holding copy allows itself, so its line arrives even when it ran
  // into its own limit.
  pump([&] {
    held += holder.readAllStandardOutput();
    return held.contains('\n') || holder.state() == QProcess::NotRunning;
  }, 400000);
  // Missing fields read as 0, so a holding copy that died early shows up as 0 sessions, and the
  // divisions below are guarded for that.
  const QList<QByteArray> heldFigures = held.trimmed().split(' ');
  const int ready = heldFigures.value(1).toInt();
  const double setupSeconds = heldFigures.value(2).toDouble();
  std::printf("  sessions set up (register + agent auth, 64 at a time): %d in %.2f s = %.0f sessions/s (%d failed)\n", ready,
              setupSeconds, setupSeconds > 0 ? ready / setupSeconds : 0.0, heldFigures.value(3).toInt());
  pump([] { return false; }, 1000);
  // Taken before the active agents register, so that only the idle sessions are in the difference.
  // From 20000 kB at start to 70000 kB with 5000 sessions makes 10.0 KB each.
  const qint64 idleRss = rssKb(pid);
  std::printf("  server RSS: %.1f MB at start, %.1f MB with %d idle sessions = %.1f KB per idle session\n", baseRss / 1024.0,
              idleRss / 1024.0, ready, ready > 0 ? static_cast<double>(idleRss - baseRss) / ready : 0.0);
  int activeFailed = 0;
  double activeSeconds = 0;
  std::vector<std::unique_ptr<Agent>> agents = registerAgents(port, active, &activeFailed, &activeSeconds);

  const QUrl signalingUrl(QStringLiteral("ws://127.0.0.1:%1/ws/signaling").arg(port));
  // ---- technicians join K of them, the agents allow ------------------------------
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<double> latenciesMs;
  // Opened by relayAt only while it measures; the agents' handlers drop relayed messages outside
  // that time.
  bool recording = false;
  int joinedActive = 0, botAnswers = 0;
  QElapsedTimer joinTimer;
  joinTimer.start();
  // Bounded by agents.size() as well, since fewer agents than asked for may have registered.
  for (int i = 0; i < active && i < static_cast<int>(agents.size()); ++i) {
    auto pair = std::make_unique<Pair>();
    Pair *p = pair.get();
    p->agent = agents[static_cast<size_t>(i)].get();
    // Every fifth pair is a bot: indexes 4, 9, 14 and so on, 40 of 200. With fewer than five pairs
    // there is none.
    p->bot = i % 5 == 4;
    // The agent's side: it accepts the consent request, answers a bot request under the same
    // req_id, and takes the time of relayed messages.
    QObject::connect(p->agent->ws.get(), &QWebSocket::textMessageReceived, [&, p](const QString &text) {
      const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = m.value(QStringLiteral("type")).toString();
      if (type == QLatin1String("consent_request")) {
        p->agent->ws->sendTextMessage(QString::fromUtf8(compact({{"type", "consent_decision"},
                                                                 {"session_id", p->agent->sessionId},
                                                                 {"accepted", true},
                                                                 {"e2ee_public_key_jwk", QJsonObject{{"kty", "EC"}}}})));
      } else if (type == QLatin1String("bot_request")) {
        p->agent->ws->sendTextMessage(QString::fromUtf8(compact({{"type", "bot_response"}, {"req_id", m.value("req_id")}, {"ok", true}})));
      } else if (type == QLatin1String("webrtc_ice") && recording) {
        // The sender put its clock reading in nanoseconds into sdpMid as text. The message carries
        // its own send time, so no table of messages under way is needed.
        const qint64 sentNs = m.value(QStringLiteral("candidate")).toObject().value(QStringLiteral("sdpMid")).toString().toLongLong();
        latenciesMs.push_back(static_cast<double>(nowNs() - sentNs) / 1e6);
      }
    });
    p->tech = std::make_unique<QWebSocket>();
    QObject::connect(p->tech.get(), &QWebSocket::connected, [p] {
      p->tech->sendTextMessage(QString::fromUtf8(compact({{"type", "auth"},
                                                          {"role", p->bot ? "bot" : "technician"},
                                                          {"token", p->bot ? kBotToken : kTechToken},
                                                          {"name", "Bench"}})));
    });
    // The joining side moves one step for each answer: auth_ok leads to the join with the agent's
    // code, the consent decision makes the pair active, and a bot then sends its single request.
    // Nothing is sent ahead of the answer it depends on.
    QObject::connect(p->tech.get(), &QWebSocket::textMessageReceived, [&, p](const QString &text) {
      const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = m.value(QStringLiteral("type")).toString();
      if (type == QLatin1String("auth_ok")) {
        p->tech->sendTextMessage(QString::fromUtf8(compact({{"type", "join"}, {"code", p->agent->code}})));
      } else if (type == QLatin1String("consent_decision")) {
        p->active = true;
        ++joinedActive;
        if (p->bot) {
          p->tech->sendTextMessage(QString::fromUtf8(compact(
              {{"type", "bot_request"}, {"req_id", 1}, {"op", "click"}, {"payload", QJsonObject{{"x", 0.5}, {"y", 0.5}}}})));
        }
      } else if (type == QLatin1String("bot_response")) {
        botAnswers += m.value(QStringLiteral("ok")).toBool() ? 1 : 0;
      } else if (type == QLatin1String("session_ended")) {
        p->ended = true;
      }
    });
    p->tech->open(signalingUrl);
    pairs.push_back(std::move(pair));
  }
  // Returns early once each pair is active; otherwise the rest of the run goes on after 60 s with
  // those that made it.
  pump([&] { return joinedActive >= static_cast<int>(pairs.size()); }, 60000);
  const int botPairs = static_cast<int>(std::count_if(pairs.begin(), pairs.end(), [](const auto &p) { return p->bot; }));
  pump([&] { return botAnswers >= botPairs; }, 10000);
  std::printf("  %d sessions joined and consented in %.2f s (%d of them bots, %d bot requests answered)\n", joinedActive,
              joinTimer.nsecsElapsed() / 1e9, botPairs, botAnswers);

  // ---- relay at a rate: technician -> server -> agent ---------------------------
  struct Step {
    // Rates are in messages per second, p50 and p99 in milliseconds, and the CPU figures in
    // milliseconds per 1000 messages sent.
    double target, achieved, p50, p99, serverCpuMsPer1000, clientCpuMsPer1000;
  };
  // Sends at the given rate for the given time and measures what arrives. The latency list is
  // shared with the agents' handlers, so runs must follow one another, never overlap. At least one
  // active technician pair is required, or the sending loop would find nobody to send for and not
  // end.
  auto relayAt = [&](double msgPerSecond, int forSeconds) {
    latenciesMs.clear();
    recording = true;
    const double cpuBefore = cpuMs(pid);
    const double clientCpuBefore = cpuMs(QCoreApplication::applicationPid());
    qint64 sent = 0;
    size_t next = 0;
    QElapsedTimer t;
    t.start();
    const qint64 total = static_cast<qint64>(msgPerSecond * forSeconds);
    QTimer tick;
    // The default coarse timer may be off by some percent, which would make the sending bursty.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      // What is due follows from the time passed, not from the number of ticks, so a late tick
      // catches up: at 2000 msg/s and 10.5 ms, 21 are due, and with 18 sent three go out now. The
      // min stops it at the total.
      const qint64 due = std::min(total, static_cast<qint64>(msgPerSecond * t.nsecsElapsed() / 1e9));
      while (sent < due) {
        // Goes round the pairs in turn. The counter also advances past bots and inactive pairs, so
        // the loop moves on to the next one.
        Pair *p = pairs[next++ % pairs.size()].get();
        if (!p->active || p->bot) continue;
        p->tech->sendTextMessage(QString::fromUtf8(compact(
            {{"type", "webrtc_ice"},
             {"session_id", p->agent->sessionId},
             {"candidate", QJsonObject{{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
                                       {"sdpMid", QString::number(nowNs())},
                                       {"sdpMLineIndex", 0}}}})));
        ++sent;
      }
    });
    tick.start();
    pump([&] { return sent >= total; }, forSeconds * 1000 + 5000);
    // Taken before the wait for messages still under way, so that this wait does not lower the
    // delivered rate.
    const double sendSeconds = t.nsecsElapsed() / 1e9;
    // Gives the last messages up to 5 s to arrive. What has not come by then is missing from the
    // delivered rate.
    pump([&] { return static_cast<qint64>(latenciesMs.size()) >= sent; }, 5000);
    tick.stop();
    recording = false;
    const double achieved = static_cast<double>(latenciesMs.size()) / std::max(sendSeconds, 1e-9);
    // The server's background work during the run is included. 400 ms of CPU time for 10000
    // messages gives 40 ms per 1000.
    const double cpuPer1000 = sent > 0 ? (cpuMs(pid) - cpuBefore) * 1000.0 / static_cast<double>(sent) : 0;
    const double clientCpuPer1000 =
        sent > 0 ? (cpuMs(QCoreApplication::applicationPid()) - clientCpuBefore) * 1000.0 / static_cast<double>(sent) : 0;
    return Step{msgPerSecond, achieved, percentile(latenciesMs, 50), percentile(latenciesMs, 99), cpuPer1000, clientCpuPer1000};
  };
  // botPairs counts bots whether they joined or not, so a larger joinedActive proves at least one
  // active technician pair, which relayAt needs.
  if (joinedActive > botPairs) {
    // What the server spends with every session up and nothing relayed, so
    // that the relay's own cost can be told from the background.
    const double idleCpuBefore = cpuMs(pid);
    QElapsedTimer idle;
    idle.start();
    pump([] { return false; }, 2000);
    std::printf("  server CPU with nothing relayed: %.1f ms per second\n", (cpuMs(pid) - idleCpuBefore) * 1000.0 / idle.elapsed());
    const Step s = relayAt(rate, seconds);
    std::printf("  relay at %.0f msg/s over %d sessions: p50 %.2f ms, p99 %.2f ms (%.0f msg/s delivered; "
                "server CPU %.1f ms per 1000 messages; this client %.1f ms)\n",
                s.target, joinedActive - botPairs, s.p50, s.p99, s.achieved, s.serverCpuMsPer1000, s.clientCpuMsPer1000);
    // Saturation: double the rate until the delivered rate falls behind or p99 passes 50 ms.
    double saturation = 0;
    // From the default 2000 this tries 4000, 8000, 16000, 32000 and 64000, for 3 s each.
    for (double r = rate * 2; r <= 64000; r *= 2) {
      const Step step = relayAt(r, 3);
      std::printf("    %.0f msg/s: delivered %.0f msg/s, p50 %.2f ms, p99 %.2f ms, server CPU %.1f ms per 1000 messages (client %.1f)\n",
                  step.target, step.achieved, step.p50, step.p99, step.serverCpuMsPer1000, step.clientCpuMsPer1000);
      // The first rate that fails is reported, not the last that held: at a target of 8000, 7100
      // delivered is under the 7200 needed, and 8000 is the figure given.
      if (step.achieved < 0.9 * step.target || step.p99 > 50) {
        saturation = step.target;
        break;
      }
    }
    if (saturation > 0) {
      std::printf("  relaying saturates at about %.0f msg/s on this machine (client and server share its cores)\n", saturation);
    } else {
      std::printf("  relaying did not saturate up to 64000 msg/s\n");
    }
  }

  // ---- every session ended by its technician ------------------------------------
  for (auto &p : pairs) {
    if (p->active) p->tech->sendTextMessage(QString::fromUtf8(compact({{"type", "end_session"}})));
  }
  // Pairs that never became active were not asked to end, so they are not waited for.
  pump([&] { return std::all_of(pairs.begin(), pairs.end(), [](const auto &p) { return !p->active || p->ended; }); }, 20000);
  int ended = 0;
  for (auto &p : pairs) ended += p->ended ? 1 : 0;
  // The idle agents are still connected at this point, so this memory figure includes their
  // sessions.
  std::printf("  %d sessions ended; server RSS at the end %.1f MB (load average %s)\n", ended, rssKb(pid) / 1024.0,
              qPrintable(loadAverage()));

  // abort() drops the connections without a closing handshake, so nothing has to be waited for.
  for (auto &p : pairs) p->tech->abort();
  for (auto &a : agents) a->ws->abort();
  // The holding copy sits in its event loop and does not end by itself. Waiting after the kill
  // reaps the process before its QProcess object is destroyed.
  holder.kill();
  holder.waitForFinished(5000);
  server.kill();
  server.waitForFinished(5000);
  return 0;
}
