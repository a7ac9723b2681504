// Comparing texts without regard to letter case (ASCII letters; other bytes compare as they are),
// as the protocol's names and codes are compared. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace vantrel
