/*
 * Keeps one append-only Win32 handle, stored as an integer with -1 for none, and a running byte
 * count beside it. Open releases the earlier handle before it tries the new path, Write adds each
 * completed chunk to the count, and Close, which the destructor also runs, resets both.
 */
#include "service/core/os/ExclusiveFile.h"

#include "service/core/os/WinText.h"

namespace vantrel::os {

namespace {
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

TExclusiveFile::~TExclusiveFile() { Close(); }

// The exclusion is the share mode: others may read the file, rename or delete it (the log folder's
// cleanup), but not open it for writing while this handle is open.
TExclusiveFile::TOpenResult TExclusiveFile::Open(const std::filesystem::path& path) {
  Close();
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    fLastError = ErrorText(err);
    // Held means the file is in use in a way that conflicts with this open, which lets a caller
    // tell it from a bad path or missing rights.
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ? TOpenResult::Held : TOpenResult::Failed;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    fLastError = LastErrorText();
    ::CloseHandle(h);
    return TOpenResult::Failed;
  }
  fHandle = reinterpret_cast<std::intptr_t>(h);
  fSize = static_cast<std::uint64_t>(size.QuadPart);
  return TOpenResult::Opened;
}

bool TExclusiveFile::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a 3 GiB buffer goes out as three calls of 1 GiB.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(fHandle), p, chunk, &written, nullptr) || written == 0) {
      // Chunks written before the failure stay in the file and in fSize.
      fLastError = LastErrorText();
      return false;
    }
    p += written;
    size -= written;
    fSize += written;
  }
  return true;
}

void TExclusiveFile::Close() {
  if (fHandle != -1) {
    ::CloseHandle(AsHandle(fHandle));
    fHandle = -1;
  }
  fSize = 0;
}

}  // namespace vantrel::os
