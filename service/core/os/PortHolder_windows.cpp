#include "service/core/os/PortHolder.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>

#include <vector>

#include "service/core/os/WinText.h"

namespace vantrel::os {

namespace {

// The executable's full name of process `pid`, empty when it cannot be opened.
std::wstring ImageOf(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t name[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, name, &size);
  ::CloseHandle(process);
  return ok ? std::wstring(name, size) : std::wstring();
}

std::wstring OwnImage() {
  wchar_t name[MAX_PATH] = {};
  const DWORD size = ::GetModuleFileNameW(nullptr, name, MAX_PATH);
  return std::wstring(name, size);
}

}  // namespace

std::optional<TPortHolder> FindPortHolder(std::uint16_t port, const std::filesystem::path& /*instanceLock*/) {
  try {
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
      return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      TPortHolder holder;
      holder.pid = row.dwOwningPid;
      const std::wstring image = ImageOf(row.dwOwningPid);
      const auto slash = image.find_last_of(L"\\/");
      holder.name = Utf8(slash == std::wstring::npos ? image : image.substr(slash + 1));
      holder.sameProgram = !image.empty() && ::lstrcmpiW(image.c_str(), OwnImage().c_str()) == 0;
      holder.thisService = holder.sameProgram;  // one instance per computer
      return holder;
    }
  } catch (...) {
    // Who holds the port only adds to the message of a port in use: not knowing is the answer.
  }
  return std::nullopt;
}

}  // namespace vantrel::os
