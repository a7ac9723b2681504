// Base64 (standard alphabet, "=" padding) as Cryvane writes and reads it. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cryvane {

// One line, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Characters outside the alphabet (line breaks, spaces, "=") are skipped; a trailing group of fewer
// than 8 bits is dropped.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace cryvane
