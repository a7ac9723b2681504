#include "service/core/os/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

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

// The process's file-creation mask, read without changing it (umask() cannot only read).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      unsigned value = 0;
      std::string_view v = std::string_view(line).substr(6);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (std::from_chars(v.data(), v.data() + v.size(), value, 8).ec == std::errc{}) return static_cast<mode_t>(value);
    }
  }
  return 022;
}

}  // namespace

bool ReplaceEditableFile(const std::filesystem::path& path, std::string_view content, std::string& error) {
  struct stat original {};
  const bool existed = ::stat(path.c_str(), &original) == 0;
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  int savedErrno = 0;
  const auto fail = [&] {
    if (ok) savedErrno = errno;
    ok = false;
  };
  const mode_t mode = existed ? (original.st_mode & 07777) : (0644 & ~CurrentUmask());
  if (::fchmod(fd, mode) != 0) fail();
  if (ok && existed && ::geteuid() == 0 && ::fchown(fd, original.st_uid, original.st_gid) != 0) fail();
  const char* p = content.data();
  std::size_t left = content.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      fail();
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) fail();
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) savedErrno = errno;
  error = path.string() + ": " + std::strerror(savedErrno);
  ::unlink(temp.c_str());
  return false;
}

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
