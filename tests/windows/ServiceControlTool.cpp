// service-control.exe: sends pause or continue to a service of the control manager and waits until
// the control manager reports it paused or running again, or prints what the control manager keeps
// of a service's stop at shutdown and of its restarts. Wine's sc has no pause, no continue and no
// qfailureflag; tests/windows/site-under-wine.sh and service-under-wine.sh use this in their place.
// A test tool of the Windows build.
//   service-control.exe pause|continue NAME [SECONDS]   (default 30 s; exit 0 when the state came)
//   service-control.exe config NAME   prints "preshutdown-timeout-ms N" and
//                                     "failure-actions-on-non-crash-failures 0|1", each setting
//                                     the control manager does not keep as "unknown (code N)"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Closes a service handle when it leaves scope.
struct TServiceHandle {
  SC_HANDLE handle;
  explicit TServiceHandle(SC_HANDLE h) : handle(h) {}
  ~TServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
  TServiceHandle(const TServiceHandle&) = delete;
  TServiceHandle& operator=(const TServiceHandle&) = delete;
};

}  // namespace

// What QueryServiceConfig2 gives of one setting; false with the error code when the control
// manager does not keep it.
bool QueryConfig(SC_HANDLE service, DWORD level, void* out, DWORD size, DWORD& error) {
  DWORD needed = 0;
  if (::QueryServiceConfig2W(service, level, static_cast<BYTE*>(out), size, &needed)) return true;
  error = ::GetLastError();
  return false;
}

int PrintConfig(const char* name) {
  TServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  TServiceHandle service(manager.handle == nullptr ? nullptr
                                                   : ::OpenServiceA(manager.handle, name, SERVICE_QUERY_CONFIG));
  if (service.handle == nullptr) {
    std::fprintf(stderr, "service-control: cannot open %s (%lu)\n", name, ::GetLastError());
    return 1;
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  DWORD error = 0;
  if (QueryConfig(service.handle, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, sizeof preshutdown, error)) {
    std::printf("preshutdown-timeout-ms %lu\n", preshutdown.dwPreshutdownTimeout);
  } else {
    std::printf("preshutdown-timeout-ms unknown (code %lu)\n", error);
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (QueryConfig(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, sizeof flag, error)) {
    std::printf("failure-actions-on-non-crash-failures %d\n", flag.fFailureActionsOnNonCrashFailures ? 1 : 0);
  } else {
    std::printf("failure-actions-on-non-crash-failures unknown (code %lu)\n", error);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "config") == 0) return PrintConfig(argv[2]);
  const bool pause = argc >= 3 && std::strcmp(argv[1], "pause") == 0;
  const bool resume = argc >= 3 && std::strcmp(argv[1], "continue") == 0;
  if (!pause && !resume) {
    std::fprintf(stderr, "usage: service-control pause|continue NAME [SECONDS] | config NAME\n");
    return 2;
  }
  const DWORD seconds = argc >= 4 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 30;
  TServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) {
    std::fprintf(stderr, "service-control: OpenSCManager failed (%lu)\n", ::GetLastError());
    return 1;
  }
  TServiceHandle service(::OpenServiceA(manager.handle, argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
  if (service.handle == nullptr) {
    std::fprintf(stderr, "service-control: OpenService %s failed (%lu)\n", argv[2], ::GetLastError());
    return 1;
  }
  SERVICE_STATUS status{};
  if (!::ControlService(service.handle, pause ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_CONTINUE, &status)) {
    std::fprintf(stderr, "service-control: ControlService %s failed (%lu)\n", argv[1], ::GetLastError());
    return 1;
  }
  const DWORD wanted = pause ? SERVICE_PAUSED : SERVICE_RUNNING;
  const ULONGLONG deadline = ::GetTickCount64() + seconds * 1000ULL;
  while (::QueryServiceStatus(service.handle, &status) && status.dwCurrentState != wanted &&
         ::GetTickCount64() < deadline) {
    ::Sleep(100);
  }
  std::printf("%s\n", StateName(status.dwCurrentState));
  if (status.dwCurrentState != wanted) {
    std::fprintf(stderr, "service-control: %s not %s within %lu s\n", argv[2], StateName(wanted), seconds);
    return 1;
  }
  return 0;
}
