#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.h"
#include "commands/guard_commands.h"

namespace velanto::commands {
namespace {

using nlohmann::json;

// The refusal for guarded commands while no session is active. Tests compare it as a whole, so a
// change of wording in the dispatcher has to be made here too.
constexpr const char* kInactive = "La sesión no está activa. No se pueden enviar acciones ni capturas.";

// Window calls are turned into short strings in a log owned by someone else, which has to outlive
// this object.
struct FakeIndicator : IndicatorWindow {
  std::vector<std::string>* log;
  explicit FakeIndicator(std::vector<std::string>* l) : log(l) {}
  void moveTo(std::int32_t x, std::int32_t y) override {
    log->push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void setAlwaysOnTop(bool onTop) override { log->push_back(onTop ? "top" : "not-top"); }
  void show() override { log->push_back("show"); }
  void hide() override { log->push_back("hide"); }
};

// Records every shell effect in one ordered log, so the order of
// announce / place / raise / show is visible.
struct FakeShell : ShellHost {
  // The indicator below holds a pointer to this vector, so window calls and shell events
  // interleave in the order they happen. A copied shell would still write its window calls to the
  // source's log.
  std::vector<std::string> log;
  FakeIndicator indicator{&log};
  bool hasIndicator = true;
  // An empty value stands for a desktop that reports no primary monitor; the approval then skips
  // the move but still raises and shows the indicator.
  std::optional<std::int32_t> monitorWidth = 1920;

  void emitToAll(std::string_view event, const nlohmann::ordered_json& payload) override {
    log.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  IndicatorWindow* findIndicator() override { return hasIndicator ? &indicator : nullptr; }
  std::optional<std::int32_t> primaryMonitorWidth() override { return monitorWidth; }
  // The desktop's own session (the portal) opens with the guard armed and
  // closes with it disarmed.
  const state::SessionGuard* guard = nullptr;
  // The suffix is logged only if the guard is already active at the moment of the call, so opening
  // the desktop's session too early shows up as a different string. Without a guard pointer the
  // plain text is logged.
  void sessionArmed() override { log.push_back(guard && guard->is_active() ? "desktop open (armed)" : "desktop open"); }
  void sessionDisarmed() override {
    log.push_back(guard && !guard->is_active() ? "desktop close (disarmed)" : "desktop close");
  }
};

// Fails whatever asks it for monitors. Tests with their own bodies never touch it; the test of the
// default bodies uses that failure to see that the call got past the guard.
struct NoCapturer : platform::ScreenCapturer {
  Result<platform::MonitorList> listMonitors() override { return fail("not used"); }
};
struct NoSynthesizer : platform::InputSynthesizer {
  Result<std::unique_ptr<platform::InputSession>> create() override { return fail("not used"); }
};
struct FakeProbes : platform::PlatformProbes {
  // The two flags are screen recording and accessibility, in that order; `all_granted` in the
  // reply is true only when both are.
  platform::PermissionReport report{true, true};
  bool secure = false;
  std::string osName() const override { return "linux"; }
  platform::PermissionReport permissions() override { return report; }
  bool secureDesktopActive() override { return secure; }
};

// The capture and input bodies are recorders; the decoder accepts objects
// with a "type" and rejects anything else, as the real one does.
struct Fixture {
  // Members are initialised in the order they are declared, so the guard, shell and fakes stand
  // before the dispatcher that is built from them. The bodies capture `this`, so a fixture must
  // not be copied or moved.
  state::SessionGuard guard;
  FakeShell shell;
  NoCapturer capturer;
  NoSynthesizer synthesizer;
  FakeProbes probes;
  std::vector<std::pair<std::uint32_t, unsigned>> captures;
  int inputs = 0;
  std::optional<std::string> captureFailure;
  CommandDispatcher dispatcher{guard, shell, PlatformServices{capturer, synthesizer, probes}, bodies()};
  // Lets the shell tell whether the guard was armed or disarmed when the desktop's session opened
  // or closed.
  Fixture() { shell.guard = &guard; }

  CommandBodies bodies() {
    // The two bodies left null at the end mean that a capture with `since` has no change body to
    // ask and is answered from the plain capture as a whole frame 0.
    return CommandBodies{
        [this](platform::ScreenCapturer&, std::uint32_t maxWidth, std::uint8_t quality) -> Result<capture::CapturedFrame> {
          // Recorded before the possible failure, so a capture that fails still counts as a call.
          // The values are those after defaults and limits, not the ones the caller sent.
          captures.emplace_back(maxWidth, quality);
          if (captureFailure) return fail(*captureFailure);
          // Four different sizes, so that a swap of frame and monitor dimensions would show in the
          // reply. The data text is passed on as it stands.
          return capture::CapturedFrame{4, 3, 8, 6, "image/jpeg", "QUJD"};
        },
        [](const json& value) -> Result<input::RemoteControlCommand> {
          // This text has to survive into the dispatcher's error, next to the command and argument
          // names; the row with `"command":42` looks for all three.
          if (!value.is_object() || !value.contains("type")) return fail("not a remote-control command");
          return input::RemoteControlCommand{input::MouseMove{1, 2, false}};
        },
        [](platform::ScreenCapturer&, const input::RemoteControlCommand&) -> Result<input::InputPlan> {
          return input::InputPlan{input::PlannedPointer{{1, 2}}};
        },
        [this](platform::InputSynthesizer&, const input::InputPlan&, const input::StrokeGate& gate,
               const std::string& refusal) -> Result<void> {
          // The gate decides whether the action runs: the counter goes up only if the gate calls
          // it. When the gate returns false, the body answers the refusal text it was handed
          // rather than one of its own.
          if (!gate([this] { ++inputs; })) return fail(refusal);
          return {};
        },
        nullptr, nullptr};
  }
};

// One row of the table. A row counts as a success if it gives a result, a capture or `applied`; a
// capture row with a null result is therefore accepted, with its reply text left unchecked.
struct Case {
  const char* label;
  const char* name;
  const char* args;
  bool active;               // guard armed before the call
  const char* result;        // compact JSON, or nullptr when rejected
  // A row that expects a rejection needs at least one entry, because the loop reads the first one
  // without checking for an empty list.
  std::vector<const char*> errorMentions;  // texts the rejection must contain
  std::optional<std::pair<std::uint32_t, unsigned>> captured{};  // capture body call, if any
  bool applied = false;                    // input body called
};

// Runs every row against a new fixture and checks four things: the reply, the guard, the shell log
// and the calls to the bodies. Rows with a bad argument and an inactive session expect the
// argument's error, which pins binding before the guard check.
TEST(CommandDispatchTest, BindingGateAndResultsOfAllNineCommands) {
  // Type range and limit are separate steps: 4294967295 fits 32 bits and is cut to 3840, while
  // 4294967296 does not fit and is rejected. Quality takes 0 to 255, so 300 is an error and is not
  // cut. Null means the default for the optional `maxWidth`, `quality` and `since`, but is an
  // error for the required `pane`, `actorName` and `command`. Undeclared keys are ignored, and
  // names must match exactly, down to case and blanks.
  const std::vector<Case> cases = {
      // probes
      {"platform info", "get_platform_info", "{}", false, R"({"os":"linux"})", {}},
      {"platform info ignores keys", "get_platform_info", R"({"x":1})", false, R"({"os":"linux"})", {}},
      {"permissions", "check_permissions", "{}", false,
       R"({"os":"linux","screen_recording":true,"accessibility":true,"all_granted":true})", {}},
      {"uac", "check_windows_uac", "{}", false, "false", {}},
      {"pane text", "open_macos_privacy_pane", R"({"pane":"accessibility"})", false, "null", {}},
      {"pane empty text", "open_macos_privacy_pane", R"({"pane":""})", false, "null", {}},
      {"pane missing", "open_macos_privacy_pane", "{}", false, nullptr, {"open_macos_privacy_pane", "pane"}},
      {"pane number", "open_macos_privacy_pane", R"({"pane":1})", false, nullptr, {"open_macos_privacy_pane", "pane"}},
      {"pane null", "open_macos_privacy_pane", R"({"pane":null})", false, nullptr, {"open_macos_privacy_pane", "pane"}},
      // guard commands
      {"approve", "approve_session", R"({"sessionId":"s-1","actorName":"Ana"})", false, "null", {}},
      {"approve empty texts", "approve_session", R"({"sessionId":"","actorName":""})", false, "null", {}},
      {"approve missing actor", "approve_session", R"({"sessionId":"s-1"})", false, nullptr,
       {"approve_session", "actorName"}},
      {"approve null actor", "approve_session", R"({"sessionId":"s-1","actorName":null})", false, nullptr,
       {"approve_session", "actorName"}},
      {"approve both bad: first in order wins", "approve_session", R"({"sessionId":5,"actorName":true})", false,
       nullptr, {"approve_session", "sessionId"}},
      {"approve number id", "approve_session", R"({"sessionId":7,"actorName":"Ana"})", false, nullptr,
       {"approve_session", "sessionId"}},
      {"end", "end_session_guard", "{}", true, "null", {}},
      {"end while inactive", "end_session_guard", "{}", false, "null", {}},
      {"meta inactive", "get_active_session_meta", "{}", false, "null", {}},
      // capture: defaults and limits after binding
      {"capture defaults", "capture_screen_frame", "{}", true,
       R"({"width":4,"height":3,"monitor_width":8,"monitor_height":6,"content_type":"image/jpeg","data_base64":"QUJD"})",
       {}, std::pair<std::uint32_t, unsigned>{2560, 88}},
      {"capture nulls are defaults", "capture_screen_frame", R"({"maxWidth":null,"quality":null})", true, nullptr, {},
       std::pair<std::uint32_t, unsigned>{2560, 88}},
      {"capture width limited", "capture_screen_frame", R"({"maxWidth":5000})", true, nullptr, {},
       std::pair<std::uint32_t, unsigned>{3840, 88}},
      {"capture 0 stays 0", "capture_screen_frame", R"({"maxWidth":0,"quality":0})", true, nullptr, {},
       std::pair<std::uint32_t, unsigned>{0, 0}},
      {"capture u32 max", "capture_screen_frame", R"({"maxWidth":4294967295,"quality":255})", true, nullptr, {},
       std::pair<std::uint32_t, unsigned>{3840, 255}},
      {"capture undeclared key ignored", "capture_screen_frame", R"({"maxWidth":800,"scale":2})", true, nullptr, {},
       std::pair<std::uint32_t, unsigned>{800, 88}},
      {"quality 300", "capture_screen_frame", R"({"quality":300})", true, nullptr, {"capture_screen_frame", "quality"}},
      {"quality -1", "capture_screen_frame", R"({"quality":-1})", true, nullptr, {"capture_screen_frame", "quality"}},
      {"quality 88.5", "capture_screen_frame", R"({"quality":88.5})", true, nullptr, {"capture_screen_frame", "quality"}},
      {"quality \"88\"", "capture_screen_frame", R"({"quality":"88"})", true, nullptr, {"capture_screen_frame", "quality"}},
      {"quality true", "capture_screen_frame", R"({"quality":true})", true, nullptr, {"capture_screen_frame", "quality"}},
      {"maxWidth beyond u32", "capture_screen_frame", R"({"maxWidth":4294967296})", true, nullptr,
       {"capture_screen_frame", "maxWidth"}},
      {"maxWidth -1", "capture_screen_frame", R"({"maxWidth":-1})", true, nullptr, {"capture_screen_frame", "maxWidth"}},
      {"binding failure before inactive session", "capture_screen_frame", R"({"maxWidth":2560,"quality":300})", false,
       nullptr, {"capture_screen_frame", "quality"}},
      {"capture inactive", "capture_screen_frame", R"({"maxWidth":2560,"quality":88})", false, nullptr, {kInactive}},
      // the stream's form: `since` given; without a change body, a whole frame 0
      {"stream whole", "capture_screen_frame", R"({"maxWidth":2560,"quality":88,"since":0})", true,
       R"({"width":4,"height":3,"monitor_width":8,"monitor_height":6,"content_type":"image/jpeg","data_base64":"QUJD",)"
       R"("frame":0,"change":"whole","regions":[]})",
       {}, std::pair<std::uint32_t, unsigned>{2560, 88}},
      {"since null is the bot's form", "capture_screen_frame", R"({"since":null})", true,
       R"({"width":4,"height":3,"monitor_width":8,"monitor_height":6,"content_type":"image/jpeg","data_base64":"QUJD"})",
       {}, std::pair<std::uint32_t, unsigned>{2560, 88}},
      {"since -1", "capture_screen_frame", R"({"since":-1})", true, nullptr, {"capture_screen_frame", "since"}},
      {"since 2^53", "capture_screen_frame", R"({"since":9007199254740992})", true, nullptr,
       {"capture_screen_frame", "since"}},
      {"since text", "capture_screen_frame", R"({"since":"3"})", true, nullptr, {"capture_screen_frame", "since"}},
      {"since inactive", "capture_screen_frame", R"({"since":3})", false, nullptr, {kInactive}},
      // `wait`: where nothing can tell of a change, answered at once
      {"stream wait, no watch", "capture_screen_frame", R"({"since":0,"wait":2000})", true,
       R"({"width":4,"height":3,"monitor_width":8,"monitor_height":6,"content_type":"image/jpeg","data_base64":"QUJD",)"
       R"("frame":0,"change":"whole","regions":[]})",
       {}, std::pair<std::uint32_t, unsigned>{2560, 88}},
      {"wait text", "capture_screen_frame", R"({"since":3,"wait":"1"})", true, nullptr, {"capture_screen_frame", "wait"}},
      {"wait -1", "capture_screen_frame", R"({"since":3,"wait":-1})", true, nullptr, {"capture_screen_frame", "wait"}},
      // input
      {"input", "apply_remote_input", R"({"command":{"type":"mouse_move","x":1,"y":2}})", true, "null", {}, {}, true},
      {"input inactive", "apply_remote_input", R"({"command":{"type":"mouse_move","x":1,"y":2}})", false, nullptr,
       {kInactive}},
      {"input missing command", "apply_remote_input", "{}", false, nullptr, {"apply_remote_input", "command"}},
      {"input undecodable command before inactive session", "apply_remote_input", R"({"command":42})", false, nullptr,
       {"apply_remote_input", "command", "not a remote-control command"}},
      {"input null command", "apply_remote_input", R"({"command":null})", true, nullptr,
       {"apply_remote_input", "command"}},
      // names
      {"unknown", "reboot", "{}", true, nullptr, {"reboot"}},
      {"prefix", "capture_screen", "{}", true, nullptr, {"capture_screen"}},
      {"letter case", "Capture_Screen_Frame", "{}", true, nullptr, {"Capture_Screen_Frame"}},
      {"trailing blank", "get_platform_info ", "{}", true, nullptr, {"get_platform_info "}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fixture per row keeps captures, input counts and the log from leaking into the next
    // row.
    Fixture f;
    // Armed directly on the guard, not through `approve_session`, so the shell log is still empty
    // when a rejected row checks it.
    if (c.active) f.guard.approve("s-0", "Eva");
    const auto before = f.guard.current_meta();
    // Derived from the row, so a null result alone does not mean a rejection: "capture width
    // limited" has no result text but expects a capture of 3840 at quality 88, and so must
    // succeed.
    const bool expectOk = c.result != nullptr || c.captured.has_value() || c.applied;

    const auto reply = f.dispatcher.dispatch(c.name, json::parse(c.args));

    // Has to be fatal, since the checks below read the value or the error according to what the
    // row expects. It ends the whole table at the first row with the wrong outcome.
    ASSERT_EQ(reply.ok(), expectOk) << (reply.ok() ? reply.value() : reply.error());
    if (c.result != nullptr) {
      // Compared as text, so the key order and the compact form of the JSON are part of the
      // contract.
      EXPECT_EQ(reply.value(), c.result);
    }
    if (!reply.ok()) {
      for (const char* mention : c.errorMentions) {
        EXPECT_NE(reply.error().find(mention), std::string::npos) << reply.error() << " should mention " << mention;
      }
      // Binding errors only have to contain their mentions, but the refusal must be the bare
      // sentence, with no command name put in front.
      if (std::string(c.errorMentions.front()) == kInactive) {
        EXPECT_EQ(reply.error(), kInactive);
      }
      // A rejected call changes nothing.
      EXPECT_EQ(f.guard.current_meta(), before);
      EXPECT_TRUE(f.shell.log.empty());
    }
    if (c.captured) {
      ASSERT_EQ(f.captures.size(), 1u);
      EXPECT_EQ(f.captures[0], *c.captured);
    } else {
      // Holds for rejected rows as well: neither a binding error nor an inactive session may reach
      // the capture body.
      EXPECT_TRUE(f.captures.empty());
    }
    EXPECT_EQ(f.inputs, c.applied ? 1 : 0);
  }
}

// Range checks must work for both ways the JSON library stores whole numbers. The values sit just
// outside the allowed range: -1 below 0 and 256 above 255.
TEST(CommandDispatchTest, ArgumentsBuiltInCodeBindLikeParsedOnes) {
  Fixture f;
  f.guard.approve("s-0", "Eva");
  // nlohmann stores these as signed integers, the parser as unsigned ones.
  EXPECT_TRUE(f.dispatcher.dispatch("capture_screen_frame", json{{"maxWidth", 800}, {"quality", 0}}).ok());
  EXPECT_FALSE(f.dispatcher.dispatch("capture_screen_frame", json{{"quality", -1}}).ok());
  EXPECT_FALSE(f.dispatcher.dispatch("capture_screen_frame", json{{"quality", 256}}).ok());
  // Only the accepted call arrived; the two rejected ones stopped before the body.
  ASSERT_EQ(f.captures.size(), 1u);
  EXPECT_EQ(f.captures[0], (std::pair<std::uint32_t, unsigned>{800, 0}));
}

TEST(CommandDispatchTest, GuardCommandsDriveGuardEventsAndIndicatorInOrder) {
  Fixture f;
  // Parses the arguments on each call, as if they had arrived as text.
  auto call = [&](const char* name, const char* args) { return f.dispatcher.dispatch(name, json::parse(args)); };

  EXPECT_EQ(call("approve_session", R"({"sessionId":"s-1","actorName":"Ana","extra":1})").value(), "null");
  // The approval is announced first, then the indicator is placed, raised and shown, and the
  // desktop's session opens last with the guard already armed. The left edge comes from the 1920
  // wide monitor: (1920 - 440) / 2 = 740. The extra key leaves no trace.
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{
                             R"(emit velanto-indicator-update {"session_id":"s-1","actor_name":"Ana"})",
                             "move 740,12", "top", "show", "desktop open (armed)"}));
  EXPECT_EQ(call("get_active_session_meta", "{}").value(), R"({"session_id":"s-1","actor_name":"Ana"})");

  // guarded commands now pass the gate
  EXPECT_TRUE(call("capture_screen_frame", "{}").ok());

  // Drops the approval's entries so the next comparison sees the ending alone.
  f.shell.log.clear();
  EXPECT_EQ(call("end_session_guard", "{}").value(), "null");
  // The desktop's session is closed before the end is announced.
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{"desktop close (disarmed)", "emit velanto-indicator-update null", "hide"}));
  EXPECT_EQ(call("get_active_session_meta", "{}").value(), "null");
  EXPECT_EQ(call("capture_screen_frame", "{}").error(), kInactive);
  // Still the one capture made while the session was active; the refused call added none.
  EXPECT_EQ(f.captures.size(), 1u);
}

TEST(CommandDispatchTest, ApproveWithoutMonitorOrIndicatorStillArmsAndAnnounces) {
  Fixture f;
  // Takes away the monitor but keeps the indicator, so only the move is missing from the log.
  f.shell.monitorWidth.reset();
  f.dispatcher.dispatch("approve_session", json{{"sessionId", "a"}, {"actorName", "b"}});
  EXPECT_EQ(f.shell.log,
            (std::vector<std::string>{R"(emit velanto-indicator-update {"session_id":"a","actor_name":"b"})", "top",
                                      "show", "desktop open (armed)"}));

  Fixture g;
  // Now the window itself is missing: arming, announcing and opening the desktop's session must
  // not depend on it.
  g.shell.hasIndicator = false;
  EXPECT_EQ(g.dispatcher.dispatch("approve_session", json{{"sessionId", "a"}, {"actorName", "b"}}).value(), "null");
  EXPECT_TRUE(g.guard.is_active());
  EXPECT_EQ(g.shell.log.size(), 2u);  // announced, and the desktop asked
  EXPECT_EQ(g.dispatcher.dispatch("end_session_guard", json::object()).value(), "null");
  EXPECT_FALSE(g.guard.is_active());
  // The last entry is the announcement, since there is no window to hide after it.
  EXPECT_EQ(g.shell.log.back(), "emit velanto-indicator-update null");
}

// The left edge is half of what a 440 wide indicator leaves free, rounded down and never below 0.
// So 1366 gives 926 / 2 = 463, 441 gives 1 / 2 = 0 and 442 gives 1, while 400 and -50 would go
// negative and end at 0.
TEST(CommandDispatchTest, IndicatorPlacementFormula) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {1920, 740}, {1366, 463}, {400, 0}, {440, 0}, {441, 0}, {442, 1}, {3840, 1700}, {0, 0}, {-50, 0}};
  for (const auto& [width, left] : cases) EXPECT_EQ(indicatorLeft(width), left) << width;
}

TEST(CommandDispatchTest, ProbeAnswersFollowThePlatform) {
  Fixture f;
  // Changed after the dispatcher was built, so the answers below show that the probes are asked at
  // the time of the call. One missing permission is enough to make `all_granted` false.
  f.probes.report = {true, false};
  f.probes.secure = true;
  EXPECT_EQ(f.dispatcher.dispatch("check_permissions", json::object()).value(),
            R"({"os":"linux","screen_recording":true,"accessibility":false,"all_granted":false})");
  EXPECT_EQ(f.dispatcher.dispatch("check_windows_uac", json::object()).value(), "true");
}

TEST(CommandDispatchTest, BodyFailuresAndTextArguments) {
  Fixture f;
  f.guard.approve("s", "a");
  // A failure of the body is passed on word for word, unlike a binding error, which names the
  // command.
  f.captureFailure = "No se pudo capturar la pantalla: boom";
  EXPECT_EQ(f.dispatcher.dispatch("capture_screen_frame", json::object()).error(), "No se pudo capturar la pantalla: boom");

  // Arguments as text, as the bridge hands them over.
  EXPECT_EQ(f.dispatcher.dispatchText("get_active_session_meta", "").value(), R"({"session_id":"s","actor_name":"a"})");
  // Text that does not parse comes back as a failed result, and the session approved before stays
  // in place.
  EXPECT_FALSE(f.dispatcher.dispatchText("approve_session", "{oops").ok());
  EXPECT_EQ(f.guard.current_meta()->session_id, "s");
  // Non-ASCII texts pass through unchanged.
  EXPECT_TRUE(f.dispatcher.dispatchText("approve_session", R"({"sessionId":"ñ—«»","actorName":"José"})").ok());
  EXPECT_EQ(f.dispatcher.dispatchText("get_active_session_meta", "{}").value(),
            R"({"session_id":"ñ—«»","actor_name":"José"})");
}

// The program's own bodies: the decoder names what it rejects, and the guard
// still stands in front of capture and input.
TEST(CommandDispatchTest, DefaultBodiesAreWiredBehindBindingAndGate) {
  state::SessionGuard guard;
  FakeShell shell;
  NoCapturer capturer;
  NoSynthesizer synthesizer;
  FakeProbes probes;
  // No bodies are passed, so the dispatcher uses its default ones.
  CommandDispatcher dispatcher{guard, shell, PlatformServices{capturer, synthesizer, probes}};

  // The guard is inactive here, yet the error is about the argument: the command is decoded before
  // the session is checked. The well-formed command that follows gets as far as the guard and is
  // refused there.
  const auto undecodable = dispatcher.dispatch("apply_remote_input", json{{"command", {{"type", "teleport"}}}});
  ASSERT_FALSE(undecodable.ok());
  EXPECT_NE(undecodable.error().find("apply_remote_input"), std::string::npos) << undecodable.error();
  EXPECT_NE(undecodable.error().find("command"), std::string::npos) << undecodable.error();
  EXPECT_EQ(dispatcher.dispatch("apply_remote_input", json{{"command", {{"type", "mouse_move"}, {"x", 1}, {"y", 2}}}})
                .error(),
            kInactive);
  EXPECT_EQ(dispatcher.dispatch("capture_screen_frame", json::object()).error(), kInactive);

  guard.approve("s", "a");
  // Both bodies reach the (failing) capture facility and answer its failure.
  const auto captured = dispatcher.dispatch("capture_screen_frame", json::object());
  ASSERT_FALSE(captured.ok());
  // The exact failure text is left open; what counts is that it is no longer the guard's refusal.
  EXPECT_NE(captured.error(), kInactive);
  const auto applied = dispatcher.dispatch("apply_remote_input", json{{"command", {{"type", "mouse_move"}, {"x", 1}, {"y", 2}}}});
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error(), kInactive);
}

// ---------------------------------------------------------------------------
// The stream's capture that waits for a change.

// A shell whose posted tasks wait in a list until the test runs them.
struct LoopShell : FakeShell {
  // The delay tells the two kinds of task apart: zero for a wake after a change, above zero for
  // the end of a wait.
  struct Task {
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  std::vector<Task> tasks;
  // When false, posting is refused and nothing is stored, so no end of a wait could ever run and
  // the dispatcher must answer at once.
  bool hasLoop = true;
  bool post(std::chrono::milliseconds delay, std::function<void()> task) override {
    if (!hasLoop) return false;
    tasks.push_back({delay, std::move(task)});
    return true;
  }
  // Runs the tasks posted without delay (a wake), or those with (the wait's end).
  void runPosted(bool delayed) {
    std::vector<Task> now;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if ((it->delay.count() > 0) == delayed) {
        now.push_back(std::move(*it));
        // Erasing yields the next position, so the iterator moves on by itself here and is stepped
        // only in the other branch.
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    // Run after the list has been sorted out, because a task may post new ones and so change
    // `tasks`. Those stay in the list until the next call.
    for (Task& t : now) t.run();
  }
};

// A watch the test fires by hand; arm() and the capture body's looks go
// into one log, so their order shows.
struct HandWatch : platform::ChangeWatch {
  std::vector<std::string>* log;
  // Empty while the watch is not armed, which is what the tests check to see that an answered call
  // has let go of it.
  std::function<void()> armed;
  // When false, the attempt is still logged but the callback is not kept.
  bool canArm = true;
  bool arm(std::function<void()> changed) override {
    log->push_back("arm");
    if (!canArm) return false;
    armed = std::move(changed);
    return true;
  }
  void disarm() override { armed = nullptr; }
  // A watch fires once per arming. The callback is taken out and the slot cleared before it runs,
  // so arming again from inside it is not wiped out. With nothing armed, firing does nothing.
  void fire() {
    auto changed = std::move(armed);
    armed = nullptr;
    if (changed) changed();
  }
};

struct WatchedCapturer : NoCapturer {
  HandWatch watch;
  bool hasWatch = true;
  // A null pointer stands for a platform that cannot report changes.
  platform::ChangeWatch* changeWatch() override { return hasWatch ? &watch : nullptr; }
};

struct WaitFixture {
  // As in the other fixture, what the dispatcher is built from comes before it. It is also
  // destroyed first, while the guard, shell and watch still exist.
  state::SessionGuard guard;
  LoopShell shell;
  WatchedCapturer capturer;
  NoSynthesizer synthesizer;
  FakeProbes probes;
  std::vector<std::string> log;
  capture::ChangeKind screen = capture::ChangeKind::Unchanged;  // what the next look finds
  std::vector<std::string> answers;
  CommandDispatcher dispatcher{guard, shell, PlatformServices{capturer, synthesizer, probes}, bodies()};

  WaitFixture() {
    // The watch has no log of its own and writes through this pointer on each arming, so it must
    // be set before the first call.
    capturer.watch.log = &log;
    guard.approve("s-0", "Eva");
  }

  CommandBodies bodies() {
    CommandBodies b;
    b.captureScreenFrame = [](platform::ScreenCapturer&, std::uint32_t, std::uint8_t) -> Result<capture::CapturedFrame> {
      return fail("not used");
    };
    b.captureFrameChanges = [this](platform::ScreenCapturer&, std::uint32_t, std::uint8_t, std::uint64_t since,
                                   capture::PieceFormat format) -> Result<capture::FrameUpdate> {
      log.push_back(format == capture::PieceFormat::I420 ? "look i420" : "look");
      capture::FrameUpdate u;
      u.frame = capture::CapturedFrame{4, 3, 8, 6, "image/jpeg", ""};
      u.kind = screen;
      u.id = screen == capture::ChangeKind::Unchanged ? since : since + 1;
      if (format == capture::PieceFormat::I420 && screen != capture::ChangeKind::Unchanged) {
        u.pieces.push_back({{0, 0, 2, 2}, ""});
        u.message = capture::streamMessageHeader(u) + std::string(6, '\x7f');
      }
      return u;
    };
    return b;
  }

  // The stream's binary channel: each answer as its kind word, or the error.
  void askBinary(json args) {
    dispatcher.dispatchStreamAsync(args, [this](Result<std::string> reply) {
      if (!reply.ok()) return answers.push_back("error: " + reply.error());
      const std::string& bytes = reply.value();
      if (bytes.size() < 36 || bytes.compare(0, 4, "VLF1") != 0) return answers.push_back("not a stream message");
      answers.push_back("kind " + std::to_string(static_cast<unsigned char>(bytes[4])) + ", " +
                        std::to_string(bytes.size()) + " bytes");
    });
  }

  // Sends a stream request whose answer may arrive before this returns or much later. Answers are
  // reduced to the kind of change, or to the error text with a prefix, so a test can compare them
  // as a plain list.
  void ask(std::uint64_t since, std::uint64_t wait) {
    dispatcher.dispatchAsync("capture_screen_frame", json{{"since", since}, {"wait", wait}},
                             [this](Result<std::string> reply) {
                               answers.push_back(reply.ok() ? json::parse(reply.value()).value("change", "?")
                                                            : "error: " + reply.error());
                             });
  }
};

TEST(StreamWaitTest, AStillScreenIsHeldUntilAChangeOrTheWaitsEnd) {
  // A change wakes the held call, which answers it.
  {
    WaitFixture f;
    f.ask(5, 2000);
    // No answer yet: the first look found nothing new, so the call is being held.
    EXPECT_TRUE(f.answers.empty());
    // Armed before the first look: a change landing between the two would otherwise wake nobody.
    EXPECT_EQ(f.log, (std::vector<std::string>{"arm", "look"}));
    // The single task is the end of the wait, posted with the full 2000 ms.
    ASSERT_EQ(f.shell.tasks.size(), 1u);
    EXPECT_EQ(f.shell.tasks[0].delay, std::chrono::milliseconds(2000));

    f.capturer.watch.fire();  // the pointer twitched and came back: nothing to send
    f.shell.runPosted(false);
    EXPECT_TRUE(f.answers.empty());
    // The wake armed the watch again before looking again, since firing had used up the first
    // arming. The look found no change, so the call stays held.
    EXPECT_EQ(f.log, (std::vector<std::string>{"arm", "look", "arm", "look"}));

    f.screen = capture::ChangeKind::Regions;
    f.capturer.watch.fire();
    f.shell.runPosted(false);
    EXPECT_EQ(f.answers, std::vector<std::string>{"regions"});
    // The task for the end of the wait was never taken back, so it still runs after the answer and
    // must not add a second one.
    f.shell.runPosted(true);  // the wait's end finds it answered
    EXPECT_EQ(f.answers.size(), 1u);
    EXPECT_FALSE(f.capturer.watch.armed);
  }
  // Nothing changes: answered "unchanged" when the wait runs out.
  {
    WaitFixture f;
    f.ask(5, 2000);
    // The watch never fired, so only the end of the wait is there to give the answer.
    f.shell.runPosted(true);
    EXPECT_EQ(f.answers, std::vector<std::string>{"unchanged"});
    EXPECT_FALSE(f.capturer.watch.armed);
  }
}

TEST(StreamWaitTest, AnsweredAtOnceWhereThereIsNothingToWaitFor) {
  struct Setup {
    const char* label;
    std::uint64_t wait;
    capture::ChangeKind screen;
    bool hasWatch, canArm, hasLoop;
  };
  // Each row departs in one point from the setup that would be held, which is a wait of 2000, an
  // unchanged screen and watch, arming and loop all available.
  const Setup setups[] = {
      {"no wait asked", 0, capture::ChangeKind::Unchanged, true, true, true},
      {"a change is there", 2000, capture::ChangeKind::Regions, true, true, true},
      {"no watch", 2000, capture::ChangeKind::Unchanged, false, true, true},
      {"the watch cannot tell now", 2000, capture::ChangeKind::Unchanged, true, false, true},
      {"no loop to end the wait", 2000, capture::ChangeKind::Unchanged, true, true, false},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.label);
    WaitFixture f;
    f.screen = s.screen;
    f.capturer.hasWatch = s.hasWatch;
    f.capturer.watch.canArm = s.canArm;
    f.shell.hasLoop = s.hasLoop;
    f.ask(5, s.wait);
    // No posted task has been run, so an answer can only have been given during the request
    // itself.
    EXPECT_EQ(f.answers, std::vector<std::string>{s.screen == capture::ChangeKind::Unchanged ? "unchanged" : "regions"});
    // A watch armed for the first look must be released when the call is not held after all.
    EXPECT_FALSE(f.capturer.watch.armed);
  }
  // A caller that blocks on the serving thread is never held.
  WaitFixture f;
  // The same arguments would be held if sent through `ask`; here the reply has to be in hand when
  // the call returns.
  const auto reply = f.dispatcher.dispatch("capture_screen_frame", json{{"since", 5}, {"wait", 2000}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(json::parse(reply.value())["change"], "unchanged");
  // The wait is cut to its bound.
  f.ask(5, 3'600'000);
  // One task in all: the blocking call above posted none, and the hour asked for was cut to the
  // limit.
  ASSERT_EQ(f.shell.tasks.size(), 1u);
  EXPECT_EQ(f.shell.tasks[0].delay, std::chrono::milliseconds(kMaxStreamWaitMs));
}

TEST(StreamWaitTest, TheBinaryChannelIsHeldAlikeAndAnswersBytes) {
  // Held on a still screen, then answered at the change, in I420 and in the binary form.
  {
    WaitFixture f;
    f.askBinary(json{{"since", 5}, {"wait", 2000}});
    EXPECT_TRUE(f.answers.empty());
    f.screen = capture::ChangeKind::Regions;
    f.capturer.watch.fire();
    f.shell.runPosted(false);
    // 36 bytes of header, 16 for the piece, 6 of planes.
    EXPECT_EQ(f.answers, std::vector<std::string>{"kind 1, 58 bytes"});
    EXPECT_EQ(f.log, (std::vector<std::string>{"arm", "look i420", "arm", "look i420"}));
  }
  // Without `since` it is still the stream's capture (a whole frame there),
  // not the screenshot's; the session guard applies as on the bridge.
  {
    WaitFixture f;
    f.screen = capture::ChangeKind::Whole;
    f.askBinary(json::object());
    EXPECT_EQ(f.answers, std::vector<std::string>{"kind 2, 58 bytes"});
    f.guard.clear();
    f.askBinary(json{{"since", 5}});
    EXPECT_EQ(f.answers.back(), std::string("error: ") + kInactive);
  }
  // The JSON bridge never gets the binary form.
  {
    WaitFixture f;
    f.screen = capture::ChangeKind::Regions;
    f.ask(5, 0);
    EXPECT_EQ(f.answers, std::vector<std::string>{"regions"});
    EXPECT_EQ(f.log, std::vector<std::string>{"look"});
  }
}

TEST(StreamWaitTest, AHeldCallEndsWithItsSessionOrItsLoop) {
  const std::string inactive = std::string("error: ") + kInactive;
  // One way for a held call to end early, with the answers expected at two moments so that a late
  // second answer would show.
  struct Step {
    const char* label;
    std::function<void(WaitFixture&)> act;
    std::vector<std::string> atOnce;  // the answers right after `act`
    std::vector<std::string> later;   // once every wake and wait's end has run
  };
  // The first two steps end the held call with the refusal for an inactive session, even when a
  // new session takes over at once. In the third the session goes on, so the older call is told it
  // was replaced and the newer one is held.
  const Step steps[] = {
      {"the session ends", [](WaitFixture& f) { f.dispatcher.dispatch("end_session_guard", json::object()); },
       {inactive}, {inactive}},
      {"another session begins",
       [](WaitFixture& f) { f.dispatcher.dispatch("approve_session", json{{"sessionId", "s-1"}, {"actorName", "Ana"}}); },
       {inactive}, {inactive}},
      // The new loop's own call is held in its turn and ends with its own wait.
      {"a new loop asks", [](WaitFixture& f) { f.ask(5, 2000); }, {"error: Captura reemplazada por una nueva"},
       {"error: Captura reemplazada por una nueva", "unchanged"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    WaitFixture f;
    f.ask(5, 2000);
    // The step only means something if the first call is really being held.
    ASSERT_TRUE(f.answers.empty());
    step.act(f);
    EXPECT_EQ(f.answers, step.atOnce);
    // Never answered twice: a wake already on its way, or the first call's
    // wait's end, finds nothing to answer.
    f.capturer.watch.fire();
    // Wakes run before the ends of the waits. In the third step the wake belongs to the newer
    // call, which finds no change and stays held; of the two wait ends that follow, only its own
    // gives an answer, "unchanged".
    f.shell.runPosted(false);
    f.shell.runPosted(true);
    EXPECT_EQ(f.answers, step.later);
  }
}

}  // namespace
}  // namespace velanto::commands
