// The dispatcher as a page could drive it: a run of calls "name args\n...",
// each name matched, its arguments parsed and bound, guarded or not. The
// capture and input facilities abort if they are ever reached while the
// guard is down, so a way around the guard is a crash; so is a rejection
// that grows with the input it rejects, or a reply that is not JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.h"
#include "fakes/fake_screen_capturer.h"

namespace {

using namespace velanto;

state::SessionGuard* theGuard = nullptr;

void mustBeArmed() {
  if (theGuard == nullptr || !theGuard->is_active()) std::abort();
}

struct ArmedOnlySession final : platform::InputSession {
  Result<void> moveTo(std::int32_t, std::int32_t) override { return mustBeArmed(), Result<void>{}; }
  Result<void> button(platform::MouseButton, platform::Direction) override { return mustBeArmed(), Result<void>{}; }
  Result<void> scroll(std::int32_t, platform::ScrollAxis) override { return mustBeArmed(), Result<void>{}; }
  Result<void> key(platform::Key, platform::Direction) override { return mustBeArmed(), Result<void>{}; }
  Result<void> typeText(std::span<const platform::Key>) override { return mustBeArmed(), Result<void>{}; }
  void release() override {}
};
struct ArmedOnlySynthesizer final : platform::InputSynthesizer {
  Result<std::unique_ptr<platform::InputSession>> create() override {
    mustBeArmed();
    return std::unique_ptr<platform::InputSession>(std::make_unique<ArmedOnlySession>());
  }
};

struct NoShell : commands::ShellHost {
  void emitToAll(std::string_view, const nlohmann::ordered_json&) override {}
  commands::IndicatorWindow* findIndicator() override { return nullptr; }
  std::optional<std::int32_t> primaryMonitorWidth() override { return 1920; }
};
struct Probes : platform::PlatformProbes {
  std::string osName() const override { return "linux"; }
  platform::PermissionReport permissions() override { return {true, true}; }
  bool secureDesktopActive() override { return false; }
};

commands::CommandBodies bodies() {
  commands::CommandBodies b = commands::defaultBodies();
  b.captureScreenFrame = [](platform::ScreenCapturer&, std::uint32_t, std::uint8_t) -> Result<capture::CapturedFrame> {
    mustBeArmed();
    return capture::CapturedFrame{4, 3, 8, 6, "image/jpeg", "QUJD"};
  };
  return b;  // the real decoder, planner and performer around the facilities above
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  state::SessionGuard guard;
  theGuard = &guard;
  NoShell shell;
  fakes::FakeScreenCapturer capturer({fakes::FakeMonitorSetup{}});
  ArmedOnlySynthesizer synthesizer;
  Probes probes;
  commands::CommandDispatcher dispatcher(guard, shell, commands::PlatformServices{capturer, synthesizer, probes},
                                         bodies());

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view args = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

    Result<std::string> reply = dispatcher.dispatchText(name, args);
    if (reply.ok()) {
      if (nlohmann::json::parse(reply.value(), nullptr, false).is_discarded()) std::abort();
      if (name == "end_session_guard" && guard.is_active()) std::abort();
      if (name == "approve_session" && !guard.is_active()) std::abort();
    } else if (reply.error().size() > 2 * name.size() + 1024) {
      std::abort();  // a rejection echoed what it rejected
    }
  }
  theGuard = nullptr;
  return 0;
}
