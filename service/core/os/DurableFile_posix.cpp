#include "service/core/os/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::os {

namespace {

std::string Reason(const std::filesystem::path& path, int err) { return path.string() + ": " + std::strerror(err); }

// Flushes the folder's entries (a rename or removal in it); a failure here leaves nothing the caller
// could do differently, so it is not reported.
void SyncFolder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

bool WriteFileDurably(const std::filesystem::path& path, std::string_view content, std::string& error) {
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Reason(temporary, errno);
    return false;
  }
  int err = 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (err == 0 && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? EIO : errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    error = Reason(path, err);
    return false;
  }
  SyncFolder(path);
  return true;
}

bool RemoveFileDurably(const std::filesystem::path& path, std::string& error) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    error = Reason(path, errno);
    return false;
  }
  SyncFolder(path);
  return true;
}

}  // namespace vantrel::os
