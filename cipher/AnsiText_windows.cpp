/*
 * Converts between the Windows ANSI code page and UTF-8 by way of UTF-16, with one helper called
 * with the code pages swapped. Each half asks for the length with a null buffer, then converts
 * into a buffer of that size.
 */
#include <windows.h>

#include "cipher/AnsiText.h"

namespace cryvane {

namespace {

std::optional<std::string> Convert(std::string_view in, UINT from, UINT to) {
  // The Windows call fails on a length of zero, so without this line empty text would count as a
  // failed conversion.
  if (in.empty()) return std::string();
  const int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), w.data(), wide);
  const int bytes = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> AnsiToUtf8(std::string_view ansi) { return Convert(ansi, CP_ACP, CP_UTF8); }

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }

}  // namespace cryvane
