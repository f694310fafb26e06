#include "commands/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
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

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Required text: present and a JSON string (null rejects). Used unchanged.
Result<std::string> bindText(std::string_view command, const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr) return missingKey(command, key);
  if (!value->is_string()) return invalidArgument(command, key, "expected a string, got " + value->dump());
  return value->get<std::string>();
}

// Optional unsigned integer: missing and null both mean "not given"; anything
// but an integer within [0, max] rejects. No clamping here.
Result<std::optional<std::uint64_t>> bindOptionalUnsigned(std::string_view command, const Json& args,
                                                          std::string_view key, std::uint64_t max) {
  const Json* value = member(args, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  const std::string expected = "expected an integer from 0 to " + std::to_string(max) + ", got " + value->dump();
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

struct Context {
  state::SessionGuard& guard;
  ShellHost& shell;
  PlatformServices& platform;
  const CommandBodies& bodies;
};

Failure sessionNotActive() { return fail(i18n::translate("errors.sessionNotActive")); }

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
       approveSessionBody(ctx.guard, ctx.shell, std::move(sessionId).value(), std::move(actorName).value());
       return nlohmann::ordered_json(nullptr);
     }},
    {"end_session_guard",
     [](std::string_view, const Json&, Context& ctx) -> Reply {
       endSessionGuardBody(ctx.guard, ctx.shell);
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
       if (!ctx.guard.is_active()) return sessionNotActive();

       const std::uint32_t width =
           maxWidth.value() ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*maxWidth.value(), kMaxWidthLimit))
                            : kDefaultMaxWidth;
       const std::uint8_t q = quality.value() ? static_cast<std::uint8_t>(*quality.value()) : kDefaultQuality;
       auto frame = ctx.bodies.captureScreenFrame(ctx.platform.capturer, width, q);
       if (!frame) return fail(frame.error());
       nlohmann::ordered_json out = nlohmann::ordered_json::object();
       out["width"] = frame.value().width;
       out["height"] = frame.value().height;
       out["monitor_width"] = frame.value().monitorWidth;
       out["monitor_height"] = frame.value().monitorHeight;
       out["content_type"] = frame.value().contentType;
       out["data_base64"] = std::move(frame.value().dataBase64);
       return out;
     }},
    {"apply_remote_input",
     [](std::string_view name, const Json& args, Context& ctx) -> Reply {
       auto command = bindRemoteCommand(name, args, "command", ctx.bodies);
       if (!command) return fail(command.error());
       if (!ctx.guard.is_active()) return sessionNotActive();
       auto applied = ctx.bodies.applyRemoteInput(ctx.platform.capturer, ctx.platform.synthesizer, command.value());
       if (!applied) return fail(applied.error());
       return nlohmann::ordered_json(nullptr);
     }},
}};

}  // namespace

CommandDispatcher::CommandDispatcher(state::SessionGuard& guard, ShellHost& shell, PlatformServices platform,
                                     CommandBodies bodies)
    : guard_(guard), shell_(shell), platform_(platform), bodies_(std::move(bodies)) {}

Result<std::string> CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args) {
  const auto entry =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& command) { return command.name == name; });
  if (entry == kCommands.end()) return fail("command " + std::string(name) + " not found");
  Context ctx{guard_, shell_, platform_, bodies_};
  Reply reply = entry->handler(entry->name, args, ctx);
  if (!reply) return fail(reply.error());
  // Texts from the platform (a window title in an error, a monitor name) may
  // hold invalid UTF-8; replace rather than throw across the boundary.
  return reply.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> CommandDispatcher::dispatchText(std::string_view name, std::string_view argsJson) {
  Json args = argsJson.empty() ? Json::object() : Json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return fail("command " + std::string(name) + ": the arguments are not valid JSON");
  return dispatch(name, args);
}

}  // namespace velanto::commands
