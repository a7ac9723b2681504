// A file opened for writing that no other process may write at the same time (an advisory
// exclusive lock, taken without waiting; on Windows the share mode, which lets no second writer in). Used by the log writer and the single-instance guard.
// One owner; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vantrel::os {

class TExclusiveFile {
 public:
  enum class TOpenResult { Opened, Held, Failed };

  TExclusiveFile() = default;
  ~TExclusiveFile();
  TExclusiveFile(const TExclusiveFile&) = delete;
  TExclusiveFile& operator=(const TExclusiveFile&) = delete;

  // Opens (creating when missing) for appending and takes the lock. `Held` when another process
  // holds it; `Failed` with LastError() for any other failure.
  TOpenResult Open(const std::filesystem::path& path);
  bool IsOpen() const { return fHandle != -1; }
  // Writes all bytes; false on an I/O error.
  bool Write(const void* data, std::size_t size);
  std::uint64_t Size() const { return fSize; }
  void Close();
  const std::string& LastError() const { return fLastError; }

 private:
  std::intptr_t fHandle = -1;  // the descriptor (POSIX) or the HANDLE (Windows); -1: closed
  std::uint64_t fSize = 0;
  std::string fLastError;
};

}  // namespace vantrel::os
