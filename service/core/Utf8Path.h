// Paths and the service's UTF-8 texts, both ways, the same on every system: on Windows a path is
// UTF-16 and a narrow std::string conversion (path(std::string), path::string()) would go through
// the ANSI code page, losing a Chinese folder name or throwing; through char8_t it is UTF-8 there,
// and on POSIX the bytes are taken as they are. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string Utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vantrel
