#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velanto::input {

// The code points of a UTF-8 text; fails on malformed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included). Text from a peer is decoded
// here once; the platform layer receives characters, never bytes.
Result<std::u32string> decodeUtf8(std::string_view text);

// The UTF-8 bytes of one code point (a scalar value: no surrogate, at most
// U+10FFFF).
std::string encodeUtf8(char32_t c);

}  // namespace velanto::input
