/*
 * Answers these calls from Linux and glibc: procfs, system calls, socket options and the
 * allocator's own controls. The functions do not call one another, and the only state kept between
 * calls is a thread-local copy of the thread number. ResidentSetSize throws on failure; the others
 * that can report a failure do so in their return value.
 */
#include "service/core/os/SystemInfo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace vantrel::os {

// The second field of statm is the resident size in pages, hence the multiplication: 25,000 pages
// of 4,096 bytes give 102,400,000.
std::uint64_t ResidentSetSize() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) throw std::system_error(errno, std::generic_category(), "/proc/self/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) throw std::system_error(EIO, std::generic_category(), "/proc/self/statm");
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint32_t CurrentThreadId() {
  thread_local const auto tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return tid;
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::optional<TClock::WallTime> FileCreationTime(const std::filesystem::path& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  // The kernel sets the STATX_BTIME bit in stx_mask only when it filled in a birth time, so the
  // mask must be tested before stx_btime is read.
  const struct statx_timestamp& ts = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_mtime;
  return TClock::WallTime{std::chrono::duration_cast<TClock::WallTime::duration>(
      std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // `limit` takes the raised value only on success, so a refusal still returns the old limit; 0
    // means the limit could not be read.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t OpenFileLimit() {
  rlimit limit{};
  // An unreadable limit counts as no limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool SetSystemClock(TClock::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

bool SetTcpKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds) {
  const int fd = static_cast<int>(socketHandle);
  const int on = 1;
  // The chain stops at the first refusal and undoes nothing: keep-alive may stay on although the
  // result is false.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0;
}

bool SetTcpKeepAliveProbes(std::intptr_t socketHandle, int probes) {
  return ::setsockopt(static_cast<int>(socketHandle), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

std::size_t SendNow(std::intptr_t socketHandle, const std::uint8_t* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(socketHandle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only a send interrupted by a signal is tried again.
    if (errno != EINTR) return 0;
  }
}

void TuneAllocator() noexcept {
#ifdef M_ARENA_MAX
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
#endif
  // Setting the threshold, even to glibc's starting value, is what stops it from adjusting itself.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseFreeMemory() noexcept { malloc_trim(0); }

}  // namespace vantrel::os
