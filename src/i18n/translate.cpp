/*
 * Resolves a dotted key by walking nested JSON objects one segment at a time, giving back the key
 * itself at each dead end.
 */
#include "i18n/translate.h"

#include <nlohmann/json.hpp>

namespace velanto::i18n {

std::string translateIn(std::string_view document, std::string_view key) {
  nlohmann::json root = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) root = nullptr;

  const nlohmann::json* node = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    // For "a.b" the first pass takes "a" and sets start to 2; the second finds no dot and takes
    // the rest.
    const std::string segment(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return std::string(key);
    const auto member = node->find(segment);
    if (member == node->end()) return std::string(key);
    node = &*member;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node->is_string() ? node->get<std::string>() : std::string(key);
}

std::string translate(std::string_view key) { return translateIn(catalogueDocument(), key); }

}  // namespace velanto::i18n
