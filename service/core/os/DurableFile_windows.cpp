#include "service/core/os/DurableFile.h"

#include <atomic>

#include "service/core/os/WinText.h"

namespace vantrel::os {

namespace {

std::string Reason(const std::filesystem::path& path, DWORD err) { return PathText(path) + ": " + ErrorText(err); }

// A name beside `path` that no other writer of this process or another uses.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary += L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) + L".tmp";
  return temporary;
}

// Writes `content` to a new file beside `path`, flushed to the disk, then puts it in place of
// `path` with a write-through rename.
bool Replace(const std::filesystem::path& path, std::string_view content, std::string& error) {
  const std::filesystem::path temporary = TemporaryBeside(path);
  HANDLE h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = Reason(temporary, ::GetLastError());
    return false;
  }
  DWORD err = 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (err == 0 && left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) err = ::GetLastError();
    p += written;
    left -= written;
  }
  if (err == 0 && !::FlushFileBuffers(h)) err = ::GetLastError();
  ::CloseHandle(h);
  if (err == 0 && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
  }
  if (err != 0) {
    ::DeleteFileW(temporary.c_str());
    error = Reason(path, err == 0 ? ERROR_WRITE_FAULT : err);
    return false;
  }
  return true;
}

}  // namespace

bool WriteFileDurably(const std::filesystem::path& path, std::string_view content, std::string& error) {
  return Replace(path, content, error);
}

bool ReplaceEditableFile(const std::filesystem::path& path, std::string_view content, std::string& error) {
  return Replace(path, content, error);
}

bool RemoveFileDurably(const std::filesystem::path& path, std::string& error) {
  if (!::DeleteFileW(path.c_str())) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    error = Reason(path, err);
    return false;
  }
  return true;
}

}  // namespace vantrel::os
