/*
 * Turns a JSON object into one of the command variants, chosen by its `type` member. The decoder
 * checks the object and its type itself, then hands the members to a Reader, which returns plain
 * defaults after a failure and remembers the reason. The command is therefore built in full even
 * from bad input, and the Reader's problem must be checked before it is returned. Only shape and
 * number range are checked here: button names, key names and states pass as any string, and
 * members that a variant does not use are ignored.
 */
#include "input/remote_control_command.h"

#include <limits>
#include <optional>

namespace velanto::input {
namespace {

using nlohmann::json;

// Reads the members of one variant; the first problem is kept as the reason.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}

  const std::optional<std::string>& problem() const { return problem_; }

  double number(const char* key) {
    const json* v = find(key, true);
    if (!v) return 0;
    // The helper returns void, so the comma expression records the reason and still yields a value
    // to return.
    if (!v->is_number()) return mismatch(key, *v, "a number"), 0;
    return v->get<double>();
  }

  std::int32_t integer32(const char* key) {
    const json* v = find(key, true);
    if (!v) return 0;
    // Only integers written as such: 3.0 and 1e2 are read as floating point.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // 2147483647 passes and 2147483648 is refused; the test comes before the cast, which would
      // otherwise wrap.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return outOfRange(key, *v), 0;
      return static_cast<std::int32_t>(u);
    }
    // This test is also true for unsigned numbers, so the unsigned branch has to come first: read
    // as int64, 18446744073709551615 would become -1 and pass the range check.
    if (v->is_number_integer()) {
      const auto i = v->get<std::int64_t>();
      if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
        return outOfRange(key, *v), 0;
      }
      return static_cast<std::int32_t>(i);
    }
    return mismatch(key, *v, "a 32-bit integer"), 0;
  }

  std::string text(const char* key) {
    const json* v = find(key, true);
    if (!v) return {};
    if (!v->is_string()) return mismatch(key, *v, "a string"), std::string();
    return v->get<std::string>();
  }

  // The one reader whose member may be absent, which counts as false. A null that is present is
  // still a mismatch.
  bool flag(const char* key) {
    const json* v = find(key, false);
    if (!v) return false;
    if (!v->is_boolean()) return mismatch(key, *v, "a boolean"), false;
    return v->get<bool>();
  }

  // An empty array is accepted and gives an empty list. One item that is not a string discards the
  // whole list, and the reason names that item's type.
  std::vector<std::string> texts(const char* key) {
    const json* v = find(key, true);
    if (!v) return {};
    if (!v->is_array()) return mismatch(key, *v, "an array of strings"), std::vector<std::string>();
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const json& item : *v) {
      if (!item.is_string()) return mismatch(key, item, "an array of strings"), std::vector<std::string>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const json* find(const char* key, bool required) {
    // After the first problem every lookup comes back empty, so later reads can't replace the
    // reason. The order of the reads thus decides which of several faults is reported.
    if (problem_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) problem_ = std::string("missing field `") + key + "`";
      return nullptr;
    }
    return &*it;
  }
  void mismatch(const char* key, const json& v, const char* expected) {
    // Gives the JSON type of the value and not the value itself, so a long string is not copied
    // into the reason.
    problem_ = std::string("invalid type for `") + key + "`: " + v.type_name() + ", expected " + expected;
  }
  void outOfRange(const char* key, const json& v) {
    problem_ = std::string("invalid value for `") + key + "`: " + v.dump() + ", expected a 32-bit integer";
  }

  // A reference, not a copy: the JSON object must outlive the Reader.
  const json& object_;
  std::optional<std::string> problem_;
};

// Serves the four pointer variants. The requires tests drop the reads of members a variant lacks
// at compile time, so MouseMove, with neither button nor isDouble, still compiles.
template <class Mouse>
Mouse readPointer(Reader& r, bool withButton) {
  Mouse m;
  m.x = r.number("x");
  m.y = r.number("y");
  if constexpr (requires { m.button; }) {
    if (withButton) m.button = r.text("button");
  }
  if constexpr (requires { m.isDouble; }) m.isDouble = r.flag("double");
  m.normalized = r.flag("normalized");
  return m;
}

}  // namespace

Result<RemoteControlCommand> decodeRemoteControlCommand(const nlohmann::json& value) {
  if (!value.is_object()) {
    return fail(std::string("invalid type: ") + value.type_name() + ", expected a remote control command object");
  }
  auto typeIt = value.find("type");
  if (typeIt == value.end()) return fail("missing field `type`");
  if (!typeIt->is_string()) {
    return fail(std::string("invalid type for `type`: ") + typeIt->type_name() + ", expected a string");
  }
  // Refers to the string inside `value`, which stays alive for the whole call.
  const std::string& type = typeIt->get_ref<const std::string&>();

  Reader r(value);
  RemoteControlCommand command;
  if (type == "mouse_move") {
    command = readPointer<MouseMove>(r, false);
  } else if (type == "mouse_click") {
    command = readPointer<MouseClick>(r, true);
  } else if (type == "mouse_down") {
    command = readPointer<MouseDown>(r, true);
  } else if (type == "mouse_up") {
    command = readPointer<MouseUp>(r, true);
  } else if (type == "mouse_scroll") {
    MouseScroll s;
    s.dx = r.integer32("dx");
    s.dy = r.integer32("dy");
    command = s;
  } else if (type == "key_combo") {
    command = KeyCombo{r.texts("keys")};
  } else if (type == "key_event") {
    KeyEvent k;
    k.key = r.text("key");
    k.state = r.text("state");
    command = k;
  } else if (type == "type_text") {
    TypeText t;
    t.text = r.text("text");
    t.sensitive = r.flag("sensitive");
    command = t;
  } else {
    // A long name is not repeated back: a rejection stays short whatever was sent.
    const std::string named = type.size() <= 64 ? "`" + type + "`" : "of " + std::to_string(type.size()) + " bytes";
    return fail("unknown variant " + named +
                ", expected one of `mouse_move`, `mouse_click`, `mouse_down`, `mouse_up`, `mouse_scroll`, "
                "`key_combo`, `key_event`, `type_text`");
  }
  // Must come after all reads: until here the command may hold defaults in place of members that
  // failed.
  if (r.problem()) return fail(*r.problem());
  return command;
}

}  // namespace velanto::input
