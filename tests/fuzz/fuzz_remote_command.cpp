// Decoding of the `command` argument and everything done with it before the
// desktop: key names, text, pointer mapping and the facility calls. Input:
// one byte of mode, then either a command as JSON, or a key name / text.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/fake_input_synthesizer.h"
#include "fakes/fake_screen_capturer.h"
#include "input/apply_remote_input.h"
#include "input/key_names.h"
#include "input/utf8.h"
#include "input/remote_control_command.h"

namespace {

using namespace velanto;

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

void check(bool holds) {
  if (!holds) std::abort();
}

void command(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  Result<input::RemoteControlCommand> decoded = input::decodeRemoteControlCommand(value);
  if (!decoded.ok()) {
    check(!decoded.error().empty() && decoded.error().size() < 512);
    return;
  }
  fakes::FakeScreenCapturer capturer({fakes::FakeMonitorSetup{}});
  fakes::FakeInputSynthesizer input;
  Result<void> applied = input::applyRemoteInput(capturer, input, decoded.value());
  const auto& calls = input.calls();
  // An instance made is an instance released.
  const bool created = !calls.empty() && calls.front() == "create";
  check(calls.empty() || created);
  if (created) check(std::find(calls.begin(), calls.end(), "release") != calls.end());

  if (const auto* t = std::get_if<input::TypeText>(&decoded.value()); t != nullptr && applied.ok()) {
    // What was typed, character by character, is the text itself.
    std::string typed;
    for (const std::string& call : calls) {
      if (call.rfind("type(", 0) == 0) typed += call.substr(5, call.size() - 6);
    }
    check(typed == t->text);
  }
  if (const auto* k = std::get_if<input::KeyCombo>(&decoded.value()); k != nullptr && applied.ok()) {
    // Every key pressed is let go again within the command.
    std::size_t presses = 0, releases = 0;
    for (const std::string& call : calls) {
      if (call.find(",press)") != std::string::npos) ++presses;
      if (call.find(",release)") != std::string::npos) ++releases;
    }
    check(presses == releases);
    check(k->keys.size() <= input::kMaxComboKeys);
  }
}

void keyNameAndText(std::string_view text) {
  Result<std::u32string> chars = input::decodeUtf8(text);
  if (chars.ok()) {
    std::string again;
    for (char32_t c : chars.value()) again += encode(c);
    check(again == text);  // only the exact encoding is accepted
  }
  std::optional<platform::Key> key = input::resolveKeyName(text);
  if (key && std::holds_alternative<char32_t>(key->value)) {
    // A character key is exactly one character of the (lowered) name.
    Result<std::u32string> lowered = input::decodeUtf8(input::lowerAscii(text));
    check(lowered.ok() && lowered.value().size() == 1 && lowered.value()[0] == std::get<char32_t>(key->value));
  }
  Result<std::vector<platform::Key>> events = input::textToKeyEvents(text);
  if (events.ok()) check(chars.ok() && events.value().size() == chars.value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    keyNameAndText(rest);
  } else {
    command(rest);
  }
  return 0;
}
