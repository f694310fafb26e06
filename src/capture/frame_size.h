#pragma once

#include <cstdint>
#include <utility>

namespace velanto::capture {

// The encoded picture's size: unchanged unless maxWidth is not 0 and the
// picture is strictly wider; then maxWidth x floor(maxWidth * height / width),
// at least 1 high.
std::pair<std::uint32_t, std::uint32_t> shrunkSize(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t maxWidth);

}  // namespace velanto::capture
