// Conversion between the caller's 8-bit character set (the Windows ANSI code page; on Linux the
// locale's character set) and UTF-8. One implementation per platform. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cryvane {

// Nothing when the text cannot be converted.
std::optional<std::string> AnsiToUtf8(std::string_view ansi);
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);

}  // namespace cryvane
