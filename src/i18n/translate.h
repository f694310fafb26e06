#pragma once

#include <string>
#include <string_view>

namespace velanto::i18n {

// The es-VE catalogue document, the same file the page is built with.
std::string_view catalogueDocument();

// Looks a dotted key up in the embedded catalogue. Never fails: a key that
// does not end at a text (missing, a group, an empty segment) yields itself.
// The document is parsed on every call; nothing is cached.
std::string translate(std::string_view key);

// The same lookup in a given document (a document that does not parse
// answers every key with the key).
std::string translateIn(std::string_view document, std::string_view key);

}  // namespace velanto::i18n
