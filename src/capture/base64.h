#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velanto::capture {

// Standard alphabet, "=" padding, no line breaks; the text is allocated once
// at its final length, 4 * ceil(n / 3).
std::string encodeBase64(const std::uint8_t* data, std::size_t size);

}  // namespace velanto::capture
