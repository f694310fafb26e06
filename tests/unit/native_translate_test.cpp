#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "i18n/translate.h"
#include "native_text_keys.h"

namespace velanto::i18n {
namespace {

struct LookupCase {
  const char* key;
  const char* expected;
};

TEST(NativeTranslateTest, LooksUpDottedKeysAndFallsBackToTheKey) {
  const LookupCase cases[] = {
      // the four texts the native host reads
      {"agent.tray.open", "Abrir Soporte de Velanto"},
      {"agent.tray.cutSession", "Cortar sesión activa"},
      {"agent.tray.quit", "Salir"},
      {"errors.sessionNotActive", "La sesión no está activa. No se pueden enviar acciones ni capturas."},
      // a group is not a key
      {"agent.tray", "agent.tray"},
      {"agent", "agent"},
      // missing members
      {"agent.tray.minimize", "agent.tray.minimize"},
      {"agent.tray.open.more", "agent.tray.open.more"},
      // empty segments match nothing
      {"", ""},
      {"errors.", "errors."},
      {".errors.generic", ".errors.generic"},
      {"agent..tray.open", "agent..tray.open"},
      // member names are compared exactly
      {"Agent.tray.open", "Agent.tray.open"},
      {"agent.tray.Open", "agent.tray.Open"},
      {"agent.tray.open ", "agent.tray.open "},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.key), c.expected) << "key: \"" << c.key << '"';
}

TEST(NativeTranslateTest, UnparsableOrOddDocumentsAnswerTheKey) {
  EXPECT_EQ(translateIn("{not json", "agent.tray.open"), "agent.tray.open");
  EXPECT_EQ(translateIn("", "a"), "a");
  EXPECT_EQ(translateIn(R"({"a":{"b":5,"c":null,"d":["x"],"e":"ok"}})", "a.b"), "a.b");
  EXPECT_EQ(translateIn(R"({"a":{"b":5,"c":null,"d":["x"],"e":"ok"}})", "a.c"), "a.c");
  EXPECT_EQ(translateIn(R"({"a":{"b":5,"c":null,"d":["x"],"e":"ok"}})", "a.d.0"), "a.d.0");
  EXPECT_EQ(translateIn(R"({"a":{"b":5,"c":null,"d":["x"],"e":"ok"}})", "a.e"), "ok");
  EXPECT_EQ(translateIn(R"({"":{"":"empty"}})", "."), "empty");
}

// The embedded document is the page's catalogue: same shape, every text a
// string that the native lookup finds.
TEST(NativeTranslateTest, EmbeddedDocumentIsTheSharedCatalogue) {
  const auto doc = nlohmann::ordered_json::parse(catalogueDocument());
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> groups;
  for (const auto& [name, value] : doc.items()) groups.push_back(name);
  EXPECT_EQ(groups, (std::vector<std::string>{"meta", "brand", "common", "sessionStates", "agent", "console", "errors"}));

  std::function<void(const nlohmann::ordered_json&, const std::string&)> walk =
      [&](const nlohmann::ordered_json& node, const std::string& path) {
        for (const auto& [name, value] : node.items()) {
          const std::string key = path.empty() ? name : path + "." + name;
          if (value.is_object()) {
            walk(value, key);
          } else {
            ASSERT_TRUE(value.is_string()) << key;
            EXPECT_EQ(translate(key), value.get<std::string>()) << key;
          }
        }
      };
  walk(doc, "");
}

// Every key the native sources ask for (read from the sources at configure
// time) ends at a text: a renamed or removed entry would otherwise show its
// bare key in the tray menu or an error reply.
TEST(NativeTranslateTest, CatalogueHoldsEveryKeyTheNativeSourcesRead) {
  std::vector<std::string> keys;
  for (const char* const* key = velanto::testing::kNativeTextKeys; *key != nullptr; ++key) keys.push_back(*key);
  // the tray menu's three entries are among them: the scan itself works
  for (const char* tray : {"agent.tray.open", "agent.tray.cutSession", "agent.tray.quit"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), tray), keys.end()) << tray;
  const auto doc = nlohmann::json::parse(catalogueDocument());
  for (const auto& key : keys) {
    std::string pointer = "/" + key;
    for (auto& c : pointer)
      if (c == '.') c = '/';
    const nlohmann::json::json_pointer at(pointer);
    ASSERT_TRUE(doc.contains(at)) << key;
    EXPECT_TRUE(doc.at(at).is_string()) << key;
    EXPECT_NE(translate(key), key) << key;
  }
}

}  // namespace
}  // namespace velanto::i18n
