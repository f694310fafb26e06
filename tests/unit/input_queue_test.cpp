#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.h"
#include "commands/input_queue.h"
#include "fakes/fake_screen_capturer.h"
#include "input/utf8.h"

namespace velanto::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInactive = "La sesión no está activa. No se pueden enviar acciones ni capturas.";

// Types slowly, as a real X server does under load, and keeps what reached
// "the desktop" in order; safe to read from the test's thread.
class SlowDesktop final : public platform::InputSynthesizer {
 public:
  Result<std::unique_ptr<platform::InputSession>> create() override {
    return std::unique_ptr<platform::InputSession>(std::make_unique<Session>(*this));
  }
  std::string typed() {
    std::lock_guard<std::mutex> hold(lock_);
    return typed_;
  }
  // The next prepareText holds its job there, between two strokes and under
  // no lock of the guard, until resume(); waitUntilPaused() tells when it is held.
  void pauseNextPrepare() {
    std::lock_guard<std::mutex> hold(lock_);
    pauseArmed_ = true;
  }
  bool waitUntilPaused() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 20s, [this] { return paused_; });
  }
  void resume() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      resumed_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Session final : platform::InputSession {
    explicit Session(SlowDesktop& d) : desktop(d) {}
    Result<void> moveTo(std::int32_t, std::int32_t) override { return {}; }
    Result<void> button(platform::MouseButton, platform::Direction) override { return {}; }
    Result<void> scroll(std::int32_t, platform::ScrollAxis) override { return {}; }
    Result<void> key(platform::Key, platform::Direction) override { return {}; }
    Result<void> prepareText(std::span<const platform::Key>) override {
      std::unique_lock<std::mutex> hold(desktop.lock_);
      if (!desktop.pauseArmed_) return {};
      desktop.pauseArmed_ = false;
      desktop.paused_ = true;
      desktop.changed_.notify_all();
      desktop.changed_.wait_for(hold, 20s, [this] { return desktop.resumed_; });
      return {};
    }
    Result<void> typeText(std::span<const platform::Key> keys) override {
      // Spin rather than sleep: a sleep this short is rounded to nothing on
      // some platforms (Wine), where the whole queue would then be typed
      // before the test's cut.
      const auto until = std::chrono::steady_clock::now() + 100us;
      while (std::chrono::steady_clock::now() < until) {
      }
      std::lock_guard<std::mutex> hold(desktop.lock_);
      for (const platform::Key& k : keys) desktop.typed_ += input::encodeUtf8(std::get<char32_t>(k.value));
      return {};
    }
    void release() override {}
    SlowDesktop& desktop;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::string typed_;
  bool pauseArmed_ = false, paused_ = false, resumed_ = false;
};

struct NoShell : ShellHost {
  void emitToAll(std::string_view, const nlohmann::ordered_json&) override {}
  IndicatorWindow* findIndicator() override { return nullptr; }
  std::optional<std::int32_t> primaryMonitorWidth() override { return std::nullopt; }
};
struct NoProbes : platform::PlatformProbes {
  std::string osName() const override { return "linux"; }
  platform::PermissionReport permissions() override { return {true, true}; }
  bool secureDesktopActive() override { return false; }
};

// The person's hands, as the test sets them.
struct FakeLocalInput final : platform::LocalInputMonitor {
  std::atomic<Clock::rep> last{0};
  void usedAgo(std::chrono::milliseconds ago) { last.store((Clock::now() - ago).time_since_epoch().count()); }
  std::optional<Clock::time_point> lastLocalActivity() override {
    const Clock::rep ticks = last.load();
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }
  bool tellsLocalFromInjected() const override { return true; }
};

// The real planning and performing, with input sent from a queue.
struct Agent {
  state::SessionGuard guard;
  NoShell shell;
  fakes::FakeScreenCapturer capturer;
  SlowDesktop desktop;
  NoProbes probes;
  FakeLocalInput hands;
  std::mutex lock;
  std::vector<std::string> answers;  // "ok" or the rejection, in the order they came

  // After everything its jobs and answers touch: it goes first, its worker
  // joined and what is left answered while those still live.
  CommandDispatcher dispatcher{guard, shell, PlatformServices{capturer, desktop, probes, &hands}};
  InputQueue queue;

  Agent() { dispatcher.runInputOn(&queue); }

  void type(const std::string& text) {
    dispatcher.dispatchAsync("apply_remote_input", json{{"command", {{"type", "type_text"}, {"text", text}}}},
                             [this](Result<std::string> reply) {
                               std::lock_guard<std::mutex> hold(lock);
                               answers.push_back(reply.ok() ? "ok" : reply.error());
                             });
  }
  std::vector<std::string> waitForAnswers(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (answers.size() >= count) return answers;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> hold(lock);
    return answers;
  }
};

TEST(InputQueueTest, CommandsAreTypedInOrderAndAnsweredWhenDone) {
  Agent agent;
  agent.guard.approve("s-1", "Bot");
  agent.type("uno ");
  agent.type("dos ");
  agent.type("tres");
  EXPECT_EQ(agent.waitForAnswers(3), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(agent.desktop.typed(), "uno dos tres");
  // The synchronous form waits for the queue too.
  Result<std::string> reply = agent.dispatcher.dispatch(
      "apply_remote_input", json{{"command", {{"type", "type_text"}, {"text", "!"}}}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), "null");
  EXPECT_EQ(agent.desktop.typed(), "uno dos tres!");
}

// The person's cut: clear() stops the stroke stream at once, everything
// queued is answered with the refusal, and nothing reaches the desktop
// after clear() has returned, not even once the queue has drained.
TEST(InputQueueTest, EndingTheSessionStopsQueuedTypingAtOnce) {
  Agent agent;
  agent.guard.approve("s-1", "Bot");
  for (char c : std::string("abcdefghij")) agent.type(std::string(2000, c));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (agent.desktop.typed().size() < 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(agent.desktop.typed().size(), 50u) << "the typing never started";
  agent.guard.clear();
  const std::string atCut = agent.desktop.typed();
  const std::vector<std::string> answers = agent.waitForAnswers(10);
  // Nothing typed between the cut and the last answer; a stroke still in
  // flight after that would show before the new approval's "xyz" below.
  EXPECT_EQ(agent.desktop.typed(), atCut);
  EXPECT_LT(atCut.size(), 20000u);
  ASSERT_EQ(answers.size(), 10u);
  // Whatever finished before the cut is "ok"; from the one cut on, all are refused.
  std::size_t firstRefused = answers.size();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] != "ok" && firstRefused == answers.size()) firstRefused = i;
    if (i >= firstRefused) {
      EXPECT_EQ(answers[i], kInactive) << i;
    }
  }
  EXPECT_LT(firstRefused, answers.size());
  // Typed in order: runs of one letter, never going back.
  EXPECT_TRUE(std::is_sorted(atCut.begin(), atCut.end()));

  // A new approval types its own commands, never the old ones.
  agent.guard.approve("s-2", "Bot");
  agent.type("xyz");
  EXPECT_EQ(agent.waitForAnswers(11).back(), "ok");
  EXPECT_EQ(agent.desktop.typed(), atCut + "xyz");
}

// A command runs under the approval it was asked in, never under whichever
// is current when its strokes come: the session ends and a new one is
// approved while one command is paused between two strokes and another
// waits behind it, and neither types anything into the new approval.
TEST(InputQueueTest, CommandsOfAnEndedApprovalNeverLandInTheNextOne) {
  Agent agent;
  agent.guard.approve("s-1", "Bot");
  agent.desktop.pauseNextPrepare();
  agent.type("old-paused");
  agent.type("old-queued");
  ASSERT_TRUE(agent.desktop.waitUntilPaused());
  agent.guard.clear();
  agent.guard.approve("s-2", "Bot");
  agent.desktop.resume();
  EXPECT_EQ(agent.waitForAnswers(2), (std::vector<std::string>{kInactive, kInactive}));
  EXPECT_EQ(agent.desktop.typed(), "");
  // The new approval's own command is typed, and alone.
  agent.type("new");
  EXPECT_EQ(agent.waitForAnswers(3).back(), "ok");
  EXPECT_EQ(agent.desktop.typed(), "new");
}

// Shutting the queue down answers every job still waiting, so that no caller
// waits forever for a reply. The running job asks the queue until it hears
// that the queue is stopping: everything behind it was then still waiting.
TEST(InputQueueTest, JobsWaitingAtShutdownAreAnswered) {
  const std::string stopping = "La entrada remota se detuvo";
  std::mutex outcomesLock;
  std::vector<std::string> outcomes;
  auto record = [&](Result<void> r) {
    std::lock_guard<std::mutex> hold(outcomesLock);
    outcomes.push_back(r.ok() ? "ok" : r.error());
  };
  auto noop = []() -> Result<void> { return {}; };
  // Counted by the running job and by the test's thread.
  std::atomic<std::size_t> submitted{0};
  {
    auto queue = std::make_unique<InputQueue>();
    InputQueue* q = queue.get();
    std::promise<void> started;
    ASSERT_TRUE(q->submit(
                        [&]() -> Result<void> {
                          started.set_value();
                          for (;;) {
                            Result<void> r = q->submit(noop, record);
                            if (r.ok()) {
                              ++submitted;
                            } else if (r.error() == stopping) {
                              return {};
                            } else {
                              std::this_thread::yield();
                            }
                          }
                        },
                        record)
                    .ok());
    ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
    for (int i = 0; i < 3; ++i) {
      if (q->submit(noop, record).ok()) ++submitted;
    }
    queue.reset();
  }
  ASSERT_GE(submitted.load(), 3u);
  std::lock_guard<std::mutex> hold(outcomesLock);
  ASSERT_EQ(outcomes.size(), submitted.load() + 1);
  EXPECT_EQ(outcomes.front(), "ok");
  for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], stopping) << i;
}

// The person's own pointer or keys win for two seconds: remote input that
// arrives then is dropped at once (not queued for later), and a text being
// typed stops at the person's first key; afterwards remote input flows again.
TEST(InputQueueTest, ThePersonsOwnInputHoldsRemoteInputBack) {
  const std::string refused(kLocalInputRefusal);
  Agent agent;
  agent.guard.approve("s-1", "Bot");
  agent.type("antes ");
  EXPECT_EQ(agent.waitForAnswers(1).back(), "ok");  // nothing local seen yet

  agent.hands.usedAgo(std::chrono::milliseconds(500));
  agent.type("durante");
  Result<std::string> click = agent.dispatcher.dispatch(
      "apply_remote_input", json{{"command", {{"type", "mouse_click"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"},
                                              {"normalized", true}}}});
  ASSERT_FALSE(click.ok());
  EXPECT_EQ(click.error(), refused);
  EXPECT_EQ(agent.waitForAnswers(2).back(), refused);

  // Just past the window: taken again.
  agent.hands.usedAgo(kLocalInputPrecedence + std::chrono::milliseconds(1));
  agent.type("luego ");
  EXPECT_EQ(agent.waitForAnswers(3).back(), "ok");

  // A long text under way stops when the person touches the keyboard.
  agent.desktop.pauseNextPrepare();
  agent.type("xxxxxxxxxx");
  ASSERT_TRUE(agent.desktop.waitUntilPaused());
  agent.hands.usedAgo(std::chrono::milliseconds(0));
  agent.desktop.resume();
  EXPECT_EQ(agent.waitForAnswers(4).back(), refused);
  EXPECT_EQ(agent.desktop.typed(), "antes luego ");
}

TEST(InputQueueTest, RefusesBeyondTheWaitingBound) {
  std::mutex gate;
  gate.lock();  // holds the first job, so the rest wait
  std::vector<std::string> outcomes;
  std::mutex outcomesLock;
  auto record = [&](Result<void> r) {
    std::lock_guard<std::mutex> hold(outcomesLock);
    outcomes.push_back(r.ok() ? "ok" : r.error());
  };
  // Declared after what its jobs touch, so that it is destroyed (its worker
  // joined, the jobs left answered) before the gate and the outcomes are.
  InputQueue queue;
  std::promise<void> taken;
  ASSERT_TRUE(queue
                  .submit(
                      [&]() -> Result<void> {
                        taken.set_value();
                        std::lock_guard<std::mutex> wait(gate);
                        return {};
                      },
                      record)
                  .ok());
  // Once the worker runs the first job, every later one waits.
  ASSERT_EQ(taken.get_future().wait_for(20s), std::future_status::ready);
  std::size_t accepted = 0;
  Result<void> refused;
  for (std::size_t i = 0; i < InputQueue::kMaxWaiting + 5; ++i) {
    Result<void> r = queue.submit([]() -> Result<void> { return {}; }, record);
    if (r.ok()) {
      ++accepted;
    } else {
      refused = r;
    }
  }
  EXPECT_EQ(accepted, InputQueue::kMaxWaiting);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Demasiadas órdenes de entrada en espera");
  gate.unlock();
}

// Nesting is refused on the text, before any tree is built or walked, and a
// rejection names a value without serialising what the caller sent.
TEST(ArgumentShapeTest, DeepOrHugeArgumentsAreRefusedWithoutEchoingThem) {
  Agent agent;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Result<std::string> r =
      agent.dispatcher.dispatchText("approve_session", R"({"sessionId":)" + deep + R"(,"actorName":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "command approve_session: the arguments are nested too deeply");
  EXPECT_FALSE(agent.guard.is_active());

  // Just within the bound the text is parsed; the rejection stays short.
  const std::string within = std::string(kMaxArgumentDepth - 1, '[') + std::string(kMaxArgumentDepth - 1, ']');
  r = agent.dispatcher.dispatchText("approve_session", R"({"sessionId":)" + within + R"(,"actorName":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "command approve_session: invalid argument `sessionId`: expected a string, got an array of 1 elements");

  // Brackets inside strings are text, not nesting.
  r = agent.dispatcher.dispatchText("open_macos_privacy_pane", R"({"pane":")" + deep + R"("})");
  ASSERT_TRUE(r.ok()) << r.error();

  // A tree built in code, as deep as the one that once overflowed the stack.
  // Each is built in place and moved, never copied: copying such a tree
  // recurses, and a Windows main thread's stack would not hold it.
  const auto deepTree = [] {
    json tree = json::array();
    json* tip = &tree;
    for (int i = 0; i < 100000; ++i) {
      tip->push_back(json::array());
      tip = &tip->back();
    }
    return tree;
  };
  const auto argsWith = [](std::initializer_list<std::string_view> path, json leaf, json args = json::object()) {
    json* at = &args;
    for (std::string_view key : path) at = &(*at)[std::string(key)];
    *at = std::move(leaf);
    return args;
  };
  r = agent.dispatcher.dispatch("capture_screen_frame", argsWith({"maxWidth"}, deepTree()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "command capture_screen_frame: invalid argument `maxWidth`: expected an integer from 0 to 4294967295, got "
            "an array of 1 elements");
  r = agent.dispatcher.dispatch("approve_session", argsWith({"sessionId", "k"}, deepTree(), json{{"actorName", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "command approve_session: invalid argument `sessionId`: expected a string, got an object with 1 members");
  r = agent.dispatcher.dispatch("apply_remote_input",
                                argsWith({"command", "keys"}, deepTree(), json{{"command", {{"type", "key_combo"}}}}));
  ASSERT_FALSE(r.ok());

  // A long text is named by its length, a short one quoted.
  r = agent.dispatcher.dispatch("capture_screen_frame", json{{"quality", std::string(100000, 'q')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "command capture_screen_frame: invalid argument `quality`: expected an integer from 0 to 255, got a "
                       "string of 100000 bytes");
  r = agent.dispatcher.dispatch("capture_screen_frame", json{{"quality", "alta"}});
  EXPECT_EQ(r.error(), "command capture_screen_frame: invalid argument `quality`: expected an integer from 0 to 255, got "
                       "\"alta\"");
}

}  // namespace
}  // namespace velanto::commands
