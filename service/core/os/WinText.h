// Texts across the Win32 boundary, for the Windows twins only: the system's UTF-8 texts to the
// wide (UTF-16) strings of the W calls and back, paths as UTF-8 whatever the code page, and the
// message of a Win32 error code; and the closing handles those twins share (a kernel handle, a
// handle of the service control manager). Stateless; any thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::os {

inline std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A path as UTF-8 (path::string() would go through the ANSI code page and lose Chinese names).
inline std::string PathText(const std::filesystem::path& path) { return Utf8(path.native()); }

// "text (code N)" for a Win32 error code, the text in English where the system has it.
inline std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  return (text.empty() ? std::string("error") : Utf8(text)) + " (code " + std::to_string(code) + ")";
}

inline std::string LastErrorText() { return ErrorText(::GetLastError()); }

// One argument of a command line, quoted as the C runtime and CommandLineToArgvW read it back: its
// quotes and the backslashes before them (and before the closing quote) escaped.
inline std::wstring QuotedArgument(std::wstring_view argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Closes a handle when it leaves scope.
class THandle {
 public:
  explicit THandle(HANDLE h = INVALID_HANDLE_VALUE) : fHandle(h) {}
  ~THandle() { Reset(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return fHandle; }
  bool Valid() const { return fHandle != INVALID_HANDLE_VALUE && fHandle != nullptr; }
  void Reset() {
    if (Valid()) ::CloseHandle(fHandle);
    fHandle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE fHandle;
};

// A handle of the service control manager (the manager itself or one service), closed with
// CloseServiceHandle when it leaves scope.
struct TScHandleClose {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using TScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TScHandleClose>;

}  // namespace vantrel::os
