#include "service/core/os/ServiceNotify.h"

#include <windows.h>

#include <atomic>

#include "service/core/Mutex.h"

namespace vantrel::os {

namespace {

// Set by the control manager's dispatcher (ServiceMain) before the service starts; 0 in a console
// run, where every report does nothing.
std::atomic<std::intptr_t> gStatusHandle{0};
TMutex gStatusLock;  // one report at a time: the check point counts up between them
DWORD gCheckPoint GUARDED_BY(gStatusLock) = 0;

bool Report(DWORD state, DWORD waitHintMs, unsigned exitCode = 0) noexcept {
  const auto handle = reinterpret_cast<SERVICE_STATUS_HANDLE>(gStatusHandle.load());
  if (handle == nullptr) return false;
  TLockGuard lock(gStatusLock);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop, pause/continue and the system's shutdown notices are taken while running or paused; none
  // while starting. The pre-shutdown notice comes first, while the network and the other services
  // (a database server on this computer) still run, and the manager waits for the stop up to the
  // pre-shutdown time-out --install registers; the plain shutdown notice stays accepted for a system
  // that does not send the first.
  status.dwControlsAccepted = state == SERVICE_START_PENDING
                                  ? 0
                                  : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                                        SERVICE_ACCEPT_PRESHUTDOWN;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
  status.dwCheckPoint = pending ? ++gCheckPoint : (gCheckPoint = 0);
  status.dwWaitHint = pending ? waitHintMs : 0;
  // A run that ended with a non-zero code failed: the manager gets it as the service's own code,
  // so that its restart actions apply to a start that failed (they do for a stop with any exit
  // code other than NO_ERROR once the actions are set to apply to such failures, as --install sets).
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  return ::SetServiceStatus(handle, &status) != 0;
}

}  // namespace

void UseServiceStatusHandle(std::intptr_t handle) { gStatusHandle.store(handle); }

bool NotifyServiceStarting(unsigned waitHintMs) { return Report(SERVICE_START_PENDING, waitHintMs); }

bool NotifyServiceReady(std::string_view) { return Report(SERVICE_RUNNING, 0); }

// The control manager has no status text: the log holds it.
bool NotifyServiceStatus(std::string_view) { return gStatusHandle.load() != 0; }

bool NotifyServiceStopping(std::string_view) { return Report(SERVICE_STOP_PENDING, 30'000); }

bool NotifyServicePaused(bool paused) { return Report(paused ? SERVICE_PAUSED : SERVICE_RUNNING, 0); }

bool NotifyServiceStopped(unsigned exitCode) { return Report(SERVICE_STOPPED, 0, exitCode); }

}  // namespace vantrel::os
