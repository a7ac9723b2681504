#include "service/core/os/ExclusiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::os {

TExclusiveFile::~TExclusiveFile() { Close(); }

TExclusiveFile::TOpenResult TExclusiveFile::Open(const std::filesystem::path& path) {
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    fLastError = std::strerror(errno);
    return TOpenResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    fLastError = std::strerror(err);
    return err == EWOULDBLOCK ? TOpenResult::Held : TOpenResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fLastError = std::strerror(errno);
    ::close(fd);
    return TOpenResult::Failed;
  }
  fHandle = fd;
  fSize = static_cast<std::uint64_t>(st.st_size);
  return TOpenResult::Opened;
}

bool TExclusiveFile::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(fHandle), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fLastError = std::strerror(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    fSize += static_cast<std::uint64_t>(n);
  }
  return true;
}

void TExclusiveFile::Close() {
  if (fHandle != -1) {
    ::close(static_cast<int>(fHandle));  // also releases the lock
    fHandle = -1;
  }
  fSize = 0;
}

}  // namespace vantrel::os
