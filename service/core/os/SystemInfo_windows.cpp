#include "service/core/os/SystemInfo.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <system_error>

namespace vantrel::os {

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr long long kFileTimeToUnix = 116444736000000000LL;
// TCP_KEEPCNT of Windows 10 1703 and later (ws2ipdef.h); the headers of mingw-w64 10 lack it.
constexpr int kTcpKeepCount = 16;

TClock::WallTime FromFileTime(const FILETIME& ft) {
  const long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kFileTimeToUnix;
  return TClock::WallTime{std::chrono::duration_cast<TClock::WallTime::duration>(
      std::chrono::duration<long long, std::ratio<1, 10'000'000>>{ticks})};
}

// Turns on a privilege this process's token holds but has disabled (setting the clock needs one).
bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool ok = ::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid) &&
                  ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) &&
                  ::GetLastError() == ERROR_SUCCESS;
  ::CloseHandle(token);
  return ok;
}

}  // namespace

// The working set: the pages of this process resident in memory.
std::uint64_t ResidentSetSize() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetProcessMemoryInfo");
  }
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<TClock::WallTime> FileCreationTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FromFileTime(data.ftCreationTime);
}

// Sockets are not counted against a limit on Windows; the C library's table of open files is
// raised to its largest size.
std::uint64_t RaiseOpenFileLimit() {
  _setmaxstdio(8192);
  return static_cast<std::uint64_t>(_getmaxstdio());
}

std::size_t OpenFileLimit() { return SIZE_MAX; }

// Sets the clock (the service runs as LocalSystem, which holds the privilege), then tells every
// top-level window that the time changed, as Windows programs expect of whoever sets it.
bool SetSystemClock(TClock::WallTime t) {
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(
                         t.time_since_epoch()).count() + kFileTimeToUnix;
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
  SYSTEMTIME st{};
  if (!::FileTimeToSystemTime(&ft, &st)) return false;
  EnablePrivilege(SE_SYSTEMTIME_NAME);
  if (!::SetSystemTime(&st)) return false;
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 1000,
                        &result);
  return true;
}

bool SetTcpKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  settings.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  return ::WSAIoctl(static_cast<SOCKET>(socketHandle), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

bool SetTcpKeepAliveProbes(std::intptr_t socketHandle, int probes) {
  const DWORD count = static_cast<DWORD>(probes);
  return ::setsockopt(static_cast<SOCKET>(socketHandle), IPPROTO_TCP, kTcpKeepCount,
                      reinterpret_cast<const char*>(&count), sizeof count) == 0;
}

std::size_t SendNow(std::intptr_t socketHandle, const std::uint8_t* data, std::size_t size) noexcept {
  // The socket is in non-blocking mode: a full send buffer gives WSAEWOULDBLOCK at once.
  const int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int n = ::send(static_cast<SOCKET>(socketHandle), reinterpret_cast<const char*>(data), chunk, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The process heap of Windows 10 already keeps small blocks in its low-fragmentation front end and
// gives large ones back when freed: there is nothing to set.
void TuneAllocator() noexcept {}

void ReleaseFreeMemory() noexcept { _heapmin(); }

}  // namespace vantrel::os
