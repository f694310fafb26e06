#include "commands/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <utility>

#include "commands/guard_commands.h"
#include "i18n/translate.h"
#include "probes/probe_commands.h"

namespace velanto::commands {
namespace {

using Json = nlohmann::json;
using Reply = Result<nlohmann::ordered_json>;

Failure missingKey(std::string_view command, std::string_view key) {
  return fail("command " + std::string(command) + ": missing required key `" + std::string(key) + "`");
}

Failure invalidArgument(std::string_view command, std::string_view key, std::string_view reason) {
  return fail("command " + std::string(command) + ": invalid argument `" + std::string(key) + "`: " +
              std::string(reason));
}

// A value as a rejection names it. Whatever the caller sent, this never
// walks into nested values nor repeats a long text: a rejection must not
// grow with (or recurse through) the input it rejects.
std::string describe(const Json& value) {
  constexpr std::size_t kLongestEcho = 64;
  switch (value.type()) {
    case Json::value_t::array:
      return "an array of " + std::to_string(value.size()) + " elements";
    case Json::value_t::object:
      return "an object with " + std::to_string(value.size()) + " members";
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() > kLongestEcho) return "a string of " + std::to_string(text.size()) + " bytes";
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    default:
      return value.dump();
  }
}

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Required text: present and a JSON string (null rejects). Used unchanged.
Result<std::string> bindText(std::string_view command, const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr) return missingKey(command, key);
  if (!value->is_string()) return invalidArgument(command, key, "expected a string, got " + describe(*value));
  return value->get<std::string>();
}

// Optional unsigned integer: missing and null both mean "not given"; anything
// but an integer within [0, max] rejects. No clamping here.
Result<std::optional<std::uint64_t>> bindOptionalUnsigned(std::string_view command, const Json& args,
                                                          std::string_view key, std::uint64_t max) {
  const Json* value = member(args, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  const std::string expected = "expected an integer from 0 to " + std::to_string(max) + ", got " + describe(*value);
  // A parsed non-negative integer is unsigned, but one built in code may be
  // signed; both count, a negative or fractional one does not.
  if (!value->is_number_integer()) return invalidArgument(command, key, expected);
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return invalidArgument(command, key, expected);
  const std::uint64_t number = value->get<std::uint64_t>();
  if (number > max) return invalidArgument(command, key, expected);
  return std::optional<std::uint64_t>{number};
}

Result<input::RemoteControlCommand> bindRemoteCommand(std::string_view command, const Json& args,
                                                      std::string_view key, const CommandBodies& bodies) {
  const Json* value = member(args, key);
  if (value == nullptr) return missingKey(command, key);
  auto decoded = bodies.decodeRemoteControlCommand(*value);
  if (!decoded) return invalidArgument(command, key, decoded.error());
  return std::move(decoded).value();
}

// The catalogue is embedded and never changes: looked up once, not on every
// refused or queued command.
const std::string& sessionNotActiveText() {
  static const std::string text = i18n::translate("errors.sessionNotActive");
  return text;
}

Failure sessionNotActive() { return fail(sessionNotActiveText()); }

struct Context {
  state::SessionGuard& guard;
  ShellHost& shell;
  PlatformServices& platform;
  const CommandBodies& bodies;
  InputQueue* queue;
  // Set when the caller takes its answer later; a handler that keeps it sets `deferred`.
  const CommandDispatcher::Answer* answer;
  // The stream's held capture.
  StreamWaits& waits;
  // False where the caller waits for the answer on the serving thread
  // itself: a held answer would never come.
  bool mayHold;
  // The stream's binary channel: the capture answers I420 pieces in the
  // binary form, never JSON.
  bool binary = false;
  bool deferred = false;
};

// `binary`: the reply is the binary channel's message, held as a JSON
// string only to travel here; it goes out as it is, not as JSON.
void answerWith(const CommandDispatcher::Answer& answer, Reply reply, bool binary = false) {
  if (!reply) return answer(fail(reply.error()));
  if (binary && reply.value().is_string()) return answer(std::move(reply.value().get_ref<std::string&>()));
  // Texts from the platform (a window title in an error, a monitor name) may
  // hold invalid UTF-8; replace rather than throw across the boundary.
  answer(reply.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::ordered_json frameJson(capture::CapturedFrame& frame) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["width"] = frame.width;
  out["height"] = frame.height;
  out["monitor_width"] = frame.monitorWidth;
  out["monitor_height"] = frame.monitorHeight;
  out["content_type"] = frame.contentType;
  out["data_base64"] = std::move(frame.dataBase64);
  return out;
}

// The stream's answer: only what changed since the frame the caller holds.
Reply streamCapture(state::SessionGuard& guard, const CommandBodies& bodies, platform::ScreenCapturer& capturer,
                    std::uint32_t width, std::uint8_t quality, std::uint64_t since, bool binary) {
  if (!guard.is_active()) return sessionNotActive();
  capture::FrameUpdate update;
  const capture::PieceFormat format = binary ? capture::PieceFormat::I420 : capture::PieceFormat::Jpeg;
  if (binary && !bodies.captureFrameChanges) return fail("Captura binaria no disponible");
  if (bodies.captureFrameChanges) {
    auto changes = bodies.captureFrameChanges(capturer, width, quality, since, format);
    if (!changes) return fail(changes.error());
    update = std::move(changes).value();
    if (binary) {
      // Moved, not copied: a whole frame's message is megabytes.
      if (update.message.empty()) update.message = capture::streamMessageHeader(update);
      return nlohmann::ordered_json(std::move(update.message));
    }
  } else {
    auto frame = bodies.captureScreenFrame(capturer, width, quality);
    if (!frame) return fail(frame.error());
    update.frame = std::move(frame).value();
  }
  nlohmann::ordered_json out = frameJson(update.frame);
  out["frame"] = update.id;
  out["change"] = update.kind == capture::ChangeKind::Unchanged ? "unchanged"
                  : update.kind == capture::ChangeKind::Regions ? "regions"
                                                                : "whole";
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (capture::FramePiece& piece : update.pieces) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["x"] = piece.region.x;
    r["y"] = piece.region.y;
    r["width"] = piece.region.width;
    r["height"] = piece.region.height;
    r["data_base64"] = std::move(piece.dataBase64);
    regions.push_back(std::move(r));
  }
  out["regions"] = std::move(regions);
  return out;
}

bool unchanged(const Reply& reply, bool binary) {
  if (!reply) return false;
  if (binary) {
    return reply.value().is_string() &&
           capture::isUnchangedStreamMessage(reply.value().get_ref<const std::string&>());
  }
  const auto it = reply.value().find("change");
  return it != reply.value().end() && *it == "unchanged";
}

}  // namespace

// The stream's capture that found nothing new and waits for a change rather
// than answer "unchanged" fifteen times a second: the page's timers, the
// bridge and the web view's processes then stay asleep on a still screen.
// One call is held at a time (a new one answers the held one first). It is
// answered at the first change the platform's watch reports and a look
// confirms, when its wait runs out, or when the session ends or begins.
// Everything but the watch's wake runs on the serving thread.
struct StreamWaits : std::enable_shared_from_this<StreamWaits> {
  state::SessionGuard& guard;
  ShellHost& shell;
  PlatformServices& platform;
  const CommandBodies& bodies;

  std::uint64_t held = 0;  // serial of the held call; 0: none
  std::uint64_t serials = 0;
  CommandDispatcher::Answer answer;
  platform::ChangeWatch* watch = nullptr;
  std::uint32_t width = 0;
  std::uint8_t quality = 0;
  std::uint64_t since = 0;
  bool binary = false;

  StreamWaits(state::SessionGuard& g, ShellHost& s, PlatformServices& p, const CommandBodies& b)
      : guard(g), shell(s), platform(p), bodies(b) {}

  // The watch's wake, from whatever thread it comes on, turned into a look
  // on the serving thread.
  std::function<void()> wakeFor(std::uint64_t serial) {
    return [weak = weak_from_this(), serial] {
      const std::shared_ptr<StreamWaits> self = weak.lock();
      if (!self) return;
      self->shell.post(std::chrono::milliseconds(0), [weak, serial] {
        if (const std::shared_ptr<StreamWaits> waits = weak.lock()) waits->woken(serial);
      });
    };
  }

  // Holds a call whose look found nothing new (the watch armed before that
  // look). False when the shell cannot run the wait's end: the caller
  // answers at once.
  bool hold(const CommandDispatcher::Answer& caller, platform::ChangeWatch& armed, std::uint64_t serial,
            std::chrono::milliseconds wait, std::uint32_t w, std::uint8_t q, std::uint64_t s, bool b) {
    held = serial;
    binary = b;
    answer = caller;
    watch = &armed;
    width = w;
    quality = q;
    since = s;
    const bool posted = shell.post(wait, [weak = weak_from_this(), serial] {
      if (const std::shared_ptr<StreamWaits> waits = weak.lock()) waits->ranOut(serial);
    });
    if (!posted) {
      held = 0;
      answer = nullptr;
      watch = nullptr;
    }
    return posted;
  }

  void woken(std::uint64_t serial) {
    if (serial != held) return;
    // Armed again before looking: a change that lands during the look wakes
    // the call once more instead of going unseen until the wait runs out.
    const bool armed = watch->arm(wakeFor(serial));
    Reply reply = streamCapture(guard, bodies, platform.capturer, width, quality, since, binary);
    if (armed && unchanged(reply, binary)) return;  // the screen flickered back, or the pointer's twitch left no trace
    finish(std::move(reply));
  }

  void ranOut(std::uint64_t serial) {
    if (serial != held) return;
    finish(streamCapture(guard, bodies, platform.capturer, width, quality, since, binary));
  }

  void finish(Reply reply) {
    if (held == 0) return;
    if (watch) watch->disarm();
    CommandDispatcher::Answer caller = std::move(answer);
    held = 0;
    answer = nullptr;
    watch = nullptr;
    answerWith(caller, std::move(reply), binary);
  }

  // A held call is answered now with `why`: the session it was asked in is over.
  void release(const std::string& why) { finish(fail(why)); }
};

namespace {

// Within the precedence window after the person's own activity.
bool personIsUsingTheComputer(platform::LocalInputMonitor* local) {
  if (local == nullptr) return false;
  const std::optional<platform::LocalInputMonitor::Clock::time_point> last = local->lastLocalActivity();
  return last && platform::LocalInputMonitor::Clock::now() - *last < kLocalInputPrecedence;
}

using Handler = Reply (*)(std::string_view name, const Json& args, Context& ctx);

struct Command {
  std::string_view name;
  Handler handler;
};

// Each entry binds its own arguments, in binding order, before anything else.
// The shell-supplied parameters (application handle, guard) cannot fail here.
constexpr std::array<Command, 9> kCommands{{
    {"get_platform_info",
     [](std::string_view, const Json&, Context& ctx) -> Reply { return probes::platformInfo(ctx.platform.probes); }},
    {"check_permissions",
     [](std::string_view, const Json&, Context& ctx) -> Reply {
       return probes::permissionStatus(ctx.platform.probes);
     }},
    {"open_macos_privacy_pane",
     [](std::string_view name, const Json& args, Context&) -> Reply {
       auto pane = bindText(name, args, "pane");
       if (!pane) return fail(pane.error());
       return nlohmann::ordered_json(nullptr);  // nothing to open on this platform
     }},
    {"check_windows_uac",
     [](std::string_view, const Json&, Context& ctx) -> Reply {
       return nlohmann::ordered_json(probes::windowsUacActive(ctx.platform.probes));
     }},
    {"approve_session",
     [](std::string_view name, const Json& args, Context& ctx) -> Reply {
       auto sessionId = bindText(name, args, "sessionId");
       if (!sessionId) return fail(sessionId.error());
       auto actorName = bindText(name, args, "actorName");
       if (!actorName) return fail(actorName.error());
       ctx.waits.release(sessionNotActiveText());
       if (ctx.bodies.forgetFrameChanges) ctx.bodies.forgetFrameChanges();
       approveSessionBody(ctx.guard, ctx.shell, std::move(sessionId).value(), std::move(actorName).value());
       return nlohmann::ordered_json(nullptr);
     }},
    {"end_session_guard",
     [](std::string_view, const Json&, Context& ctx) -> Reply {
       endSessionGuardBody(ctx.guard, ctx.shell);
       ctx.waits.release(sessionNotActiveText());
       // The last picture of the person's screen is not kept past the session.
       if (ctx.bodies.forgetFrameChanges) ctx.bodies.forgetFrameChanges();
       return nlohmann::ordered_json(nullptr);
     }},
    {"get_active_session_meta",
     [](std::string_view, const Json&, Context& ctx) -> Reply { return state::toJson(ctx.guard.current_meta()); }},
    {"capture_screen_frame",
     [](std::string_view name, const Json& args, Context& ctx) -> Reply {
       auto maxWidth = bindOptionalUnsigned(name, args, "maxWidth", std::numeric_limits<std::uint32_t>::max());
       if (!maxWidth) return fail(maxWidth.error());
       auto quality = bindOptionalUnsigned(name, args, "quality", std::numeric_limits<std::uint8_t>::max());
       if (!quality) return fail(quality.error());
       auto since = bindOptionalUnsigned(name, args, "since", kMaxFrameId);
       if (!since) return fail(since.error());
       auto wait = bindOptionalUnsigned(name, args, "wait", std::numeric_limits<std::uint32_t>::max());
       if (!wait) return fail(wait.error());
       if (!ctx.guard.is_active()) return sessionNotActive();

       const std::uint32_t width =
           maxWidth.value() ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*maxWidth.value(), kMaxWidthLimit))
                            : kDefaultMaxWidth;
       const std::uint8_t q = quality.value() ? static_cast<std::uint8_t>(*quality.value()) : kDefaultQuality;
       if (!since.value() && !ctx.binary) {
         // A whole frame, as a bot's screenshot takes it.
         auto frame = ctx.bodies.captureScreenFrame(ctx.platform.capturer, width, q);
         if (!frame) return fail(frame.error());
         return frameJson(frame.value());
       }

       // The stream. With a wait, an "unchanged" is held until something changes.
       const std::uint64_t waitMs = std::min<std::uint64_t>(wait.value().value_or(0), kMaxStreamWaitMs);
       StreamWaits* waits = waitMs > 0 && ctx.mayHold ? &ctx.waits : nullptr;
       platform::ChangeWatch* watch = waits ? ctx.platform.capturer.changeWatch() : nullptr;
       std::uint64_t serial = 0;
       if (watch) {
         // Only one loop streams: a call still held belongs to one that stopped.
         waits->release("Captura reemplazada por una nueva");
         serial = ++waits->serials;
         if (!watch->arm(waits->wakeFor(serial))) watch = nullptr;
       }
       const std::uint64_t held = since.value().value_or(0);
       Reply reply = streamCapture(ctx.guard, ctx.bodies, ctx.platform.capturer, width, q, held, ctx.binary);
       if (!watch) return reply;
       if (!unchanged(reply, ctx.binary) ||
           !waits->hold(*ctx.answer, *watch, serial, std::chrono::milliseconds(waitMs), width, q, held, ctx.binary)) {
         watch->disarm();
         return reply;
       }
       ctx.deferred = true;
       return nlohmann::ordered_json(nullptr);
     }},
    {"apply_remote_input",
     [](std::string_view name, const Json& args, Context& ctx) -> Reply {
       auto command = bindRemoteCommand(name, args, "command", ctx.bodies);
       if (!command) return fail(command.error());
       // The epoch is read before the flag: an approval that starts after
       // this point has a newer epoch, and this command's strokes are refused.
       const std::uint64_t epoch = ctx.guard.epoch();
       if (!ctx.guard.is_active()) return sessionNotActive();
       platform::LocalInputMonitor* local = ctx.platform.localInput;
       if (personIsUsingTheComputer(local)) return fail(std::string(kLocalInputRefusal));
       auto plan = ctx.bodies.planRemoteInput(ctx.platform.capturer, command.value());
       if (!plan) return fail(plan.error());
       state::SessionGuard& guard = ctx.guard;
       // Each stroke is let through only under the approval this command was
       // asked in, and only while the person's hands are off: a long text
       // stops at the person's first key, and the rest is dropped.
       auto heldBack = std::make_shared<bool>(false);
       input::StrokeGate gate = [&guard, epoch, local, heldBack](const std::function<void()>& stroke) {
         if (personIsUsingTheComputer(local)) {
           *heldBack = true;
           return false;
         }
         return guard.send_stroke(epoch, stroke);
       };
       std::string refusal = sessionNotActiveText();
       if (ctx.queue != nullptr && ctx.answer != nullptr) {
         auto job = [perform = ctx.bodies.performRemoteInput, &synthesizer = ctx.platform.synthesizer,
                     plan = std::move(plan).value(), gate = std::move(gate), refusal = std::move(refusal),
                     heldBack]() -> Result<void> {
           Result<void> outcome = perform(synthesizer, plan, gate, refusal);
           if (!outcome.ok() && *heldBack) return Result<void>(fail(std::string(kLocalInputRefusal)));
           return outcome;
         };
         auto done = [answer = *ctx.answer](Result<void> outcome) {
           if (outcome.ok()) {
             answer(std::string("null"));
           } else {
             answer(fail(outcome.error()));
           }
         };
         if (Result<void> queued = ctx.queue->submit(std::move(job), std::move(done)); !queued) {
           return fail(queued.error());
         }
         ctx.deferred = true;
         return nlohmann::ordered_json(nullptr);
       }
       auto applied = ctx.bodies.performRemoteInput(ctx.platform.synthesizer, plan.value(), gate, refusal);
       if (!applied && *heldBack) return fail(std::string(kLocalInputRefusal));
       if (!applied) return fail(applied.error());
       return nlohmann::ordered_json(nullptr);
     }},
}};

}  // namespace

CommandDispatcher::CommandDispatcher(state::SessionGuard& guard, ShellHost& shell, PlatformServices platform,
                                     CommandBodies bodies)
    : guard_(guard), shell_(shell), platform_(platform), bodies_(std::move(bodies)) {
  waits_ = std::make_shared<StreamWaits>(guard_, shell_, platform_, bodies_);
}

CommandDispatcher::~CommandDispatcher() {
  // A held call is dropped unanswered: its caller goes with the shell.
  if (waits_->watch) waits_->watch->disarm();
}

void CommandDispatcher::run(std::string_view name, const nlohmann::json& args, Answer answer, bool mayHold,
                            bool binary) {
  const auto entry =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& command) { return command.name == name; });
  if (entry == kCommands.end()) return answer(fail("command " + std::string(name) + " not found"));
  Context ctx{guard_, shell_, platform_, bodies_, inputQueue_, &answer, *waits_, mayHold, binary};
  Reply reply = entry->handler(entry->name, args, ctx);
  if (ctx.deferred) return;
  answerWith(answer, std::move(reply), binary);
}

void CommandDispatcher::dispatchAsync(std::string_view name, const nlohmann::json& args, Answer answer) {
  run(name, args, std::move(answer), true, false);
}

void CommandDispatcher::dispatchStreamAsync(const nlohmann::json& args, Answer answer) {
  run("capture_screen_frame", args, std::move(answer), true, true);
}

Result<std::string> CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args) {
  std::promise<Result<std::string>> answered;
  std::future<Result<std::string>> answer = answered.get_future();
  run(name, args, [&answered](Result<std::string> reply) { answered.set_value(std::move(reply)); }, false, false);
  return answer.get();
}

namespace {

Result<Json> parseArguments(std::string_view name, std::string_view argsJson) {
  if (argsJson.empty()) return Json::object();
  // Checked on the text, before any tree is built or walked.
  if (nestsDeeperThan(argsJson, kMaxArgumentDepth)) {
    return fail("command " + std::string(name) + ": the arguments are nested too deeply");
  }
  Json args = Json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return fail("command " + std::string(name) + ": the arguments are not valid JSON");
  return args;
}

}  // namespace

Result<std::string> CommandDispatcher::dispatchText(std::string_view name, std::string_view argsJson) {
  Result<Json> args = parseArguments(name, argsJson);
  if (!args) return fail(args.error());
  return dispatch(name, args.value());
}

void CommandDispatcher::dispatchTextAsync(std::string_view name, std::string_view argsJson, Answer answer) {
  Result<Json> args = parseArguments(name, argsJson);
  if (!args) return answer(fail(args.error()));
  dispatchAsync(name, args.value(), std::move(answer));
}

bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace velanto::commands
