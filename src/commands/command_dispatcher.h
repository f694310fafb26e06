#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/capture_frame.h"
#include "capture/frame_changes.h"
#include "commands/input_queue.h"
#include "commands/shell_host.h"
#include "input/apply_remote_input.h"
#include "input/remote_control_command.h"
#include "common/result.h"
#include "platform/input_synthesis.h"
#include "platform/local_input.h"
#include "platform/platform_probes.h"
#include "platform/screen_capture.h"
#include "state/session_guard.h"

namespace velanto::commands {

// The platform facilities the command bodies use. They are borrowed for the
// dispatcher's lifetime; the bodies create what they need per call.
struct PlatformServices {
  platform::ScreenCapturer& capturer;
  platform::InputSynthesizer& synthesizer;
  platform::PlatformProbes& probes;
  // The person's own pointer and keyboard; none: remote input is never held back.
  platform::LocalInputMonitor* localInput = nullptr;
};

// For this long after the person's own pointer or key activity, remote
// pointer and key input is dropped, not queued: the person's hand wins.
inline constexpr std::chrono::milliseconds kLocalInputPrecedence{2000};

// The answer to remote input dropped for that reason; the page knows it by
// this text and counts it apart from other refusals.
inline constexpr std::string_view kLocalInputRefusal =
    "La persona está usando el equipo; la acción remota se descartó.";

// The capture and input bodies and the decoder of the `command` argument.
// The program uses the real ones; tests substitute recorders. Input is
// planned on the caller's thread and performed, stroke by stroke through the
// session guard, wherever the dispatcher runs input (see runInputOn).
struct CommandBodies {
  std::function<Result<capture::CapturedFrame>(platform::ScreenCapturer&, std::uint32_t maxWidth, std::uint8_t quality)>
      captureScreenFrame;
  std::function<Result<input::RemoteControlCommand>(const nlohmann::json&)> decodeRemoteControlCommand;
  std::function<Result<input::InputPlan>(platform::ScreenCapturer&, const input::RemoteControlCommand&)>
      planRemoteInput;
  std::function<Result<void>(platform::InputSynthesizer&, const input::InputPlan&, const input::StrokeGate&,
                             const std::string& refusal)>
      performRemoteInput;
  // The stream's capture (`since` given): what changed since the frame the
  // caller holds. Where it is not set, such a call is answered a whole frame
  // (frame 0, so the caller keeps asking for whole frames).
  std::function<Result<capture::FrameUpdate>(platform::ScreenCapturer&, std::uint32_t maxWidth, std::uint8_t quality,
                                             std::uint64_t since, capture::PieceFormat format)>
      captureFrameChanges;
  // Drops the picture the stream's capture holds; run when a session begins or ends.
  std::function<void()> forgetFrameChanges;
};

// capture::captureScreenFrame, input::decodeRemoteControlCommand,
// input::planRemoteInput, input::performRemoteInput.
CommandBodies defaultBodies();

// Arguments nested deeper than this are refused before they are bound; the
// deepest legitimate call (an input command's key list) needs three levels.
inline constexpr std::size_t kMaxArgumentDepth = 32;

inline constexpr std::uint32_t kDefaultMaxWidth = 2560;
inline constexpr std::uint32_t kMaxWidthLimit = 3840;
inline constexpr std::uint8_t kDefaultQuality = 88;
// Frame ids travel through the page as numbers: kept within what a double holds exactly.
inline constexpr std::uint64_t kMaxFrameId = (std::uint64_t{1} << 53) - 1;
// The longest the stream's capture holds its answer waiting for a change
// (its `wait`, in milliseconds, is cut to this).
inline constexpr std::uint64_t kMaxStreamWaitMs = 5000;

struct StreamWaits;

// The nine commands of the page. A call is matched by exact name, its
// arguments are bound in a fixed order (the first failure is reported, naming
// the command and the key), the two guarded commands then check the session
// guard, and the body runs on the caller's thread, with one exception: once
// an input queue is attached, `apply_remote_input` is planned there and its
// strokes are sent from the queue's thread, each only while the approval it
// was asked under is still active, so that ending the session stops the
// typing at once.
//
// The answer is either the result as compact JSON text, or the rejection text.
class CommandDispatcher {
 public:
  using Answer = std::function<void(Result<std::string>)>;

  CommandDispatcher(state::SessionGuard& guard, ShellHost& shell, PlatformServices platform,
                    CommandBodies bodies = defaultBodies());
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Runs input on `queue` from now on (null: on the caller's thread again).
  // The queue must outlive the dispatcher's use of it.
  void runInputOn(InputQueue* queue) { inputQueue_ = queue; }

  // Answers before returning; input sent through a queue is waited for.
  Result<std::string> dispatch(std::string_view name, const nlohmann::json& args);

  // Answers through `answer`: before returning, except for input sent
  // through the queue, answered on the queue's thread once its strokes were
  // sent or refused, and for the stream's capture given a `wait`, which may
  // be answered later from a task the shell runs (see ShellHost::post) once
  // the screen changed or the wait ran out.
  void dispatchAsync(std::string_view name, const nlohmann::json& args, Answer answer);

  // The stream's binary channel: `capture_screen_frame` with the same
  // arguments and the same guard, held the same way, answered with the bytes
  // of capture::FrameUpdate::message (I420 pieces) instead of JSON; without
  // `since`, a whole frame in that form. Never reached from the JSON bridge.
  void dispatchStreamAsync(const nlohmann::json& args, Answer answer);

  // For callers that hold the arguments as JSON text, which is refused when
  // it is not JSON or nests deeper than kMaxArgumentDepth.
  Result<std::string> dispatchText(std::string_view name, std::string_view argsJson);
  void dispatchTextAsync(std::string_view name, std::string_view argsJson, Answer answer);

 private:
  state::SessionGuard& guard_;
  ShellHost& shell_;
  PlatformServices platform_;
  CommandBodies bodies_;
  InputQueue* inputQueue_ = nullptr;
  std::shared_ptr<StreamWaits> waits_;

  void run(std::string_view name, const nlohmann::json& args, Answer answer, bool mayHold, bool binary);
};

// Whether JSON text nests arrays and objects deeper than `limit`; looks at
// the text only, so it is safe on any input.
bool nestsDeeperThan(std::string_view jsonText, std::size_t limit);

}  // namespace velanto::commands
