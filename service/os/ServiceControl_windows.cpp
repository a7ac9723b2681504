#include "service/os/ServiceControl.h"

#include <boost/asio/post.hpp>

#include <windows.h>

#include "service/core/Mutex.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/ServiceNotify.h"
#include "service/core/os/WinText.h"
#include "service/os/ServiceControlHandler.h"

namespace vantrel {

namespace {

// How long the control manager is told to wait for the start (the factory, the ports, the
// database) before it may call the service hung.
constexpr unsigned kStartWaitHintMs = 30'000;

// The requests arrive on threads of the system (the control manager's dispatcher, the console's
// handler thread); the watch posts them to the service's main context.
TMutex gWatchLock;
boost::asio::io_context* gContext GUARDED_BY(gWatchLock) = nullptr;
TControlHandlers* gHandlers GUARDED_BY(gWatchLock) = nullptr;
bool gStopped GUARDED_BY(gWatchLock) = false;

enum class TRequest { Stop, Shutdown, Pause, Resume };

void Deliver(TRequest request) {
  TLockGuard lock(gWatchLock);
  if (gContext == nullptr || gHandlers == nullptr || gStopped) return;
  if (request == TRequest::Stop || request == TRequest::Shutdown) gStopped = true;
  TControlHandlers* handlers = gHandlers;
  boost::asio::post(*gContext, [handlers, request] {
    switch (request) {
      case TRequest::Stop: handlers->stop(); break;
      case TRequest::Shutdown:
        if (handlers->shutdown) {
          handlers->shutdown();
        } else {
          handlers->stop();
        }
        break;
      case TRequest::Pause:
        handlers->pause();
        os::NotifyServicePaused(true);
        break;
      case TRequest::Resume:
        handlers->resume();
        os::NotifyServicePaused(false);
        break;
    }
  });
}

BOOL WINAPI OnConsole(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      Deliver(TRequest::Stop);
      return TRUE;
    case CTRL_SHUTDOWN_EVENT:
      Deliver(TRequest::Shutdown);
      return TRUE;
    default: return FALSE;
  }
}

// What ServiceMain runs: set before the dispatcher starts, read on its thread.
std::wstring gName;
std::filesystem::path gHome;
const std::function<int()>* gBody = nullptr;
int gExitCode = 0;

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  // The name the control manager started this process under (an own-process service is started
  // under its registered name whatever the dispatch table says).
  const std::wstring name = argc > 0 && argv[0] != nullptr ? std::wstring(argv[0]) : gName;
  SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(name.c_str(), OnServiceControl, nullptr);
  if (status == nullptr) {
    gExitCode = 1;
    return;
  }
  os::UseServiceStatusHandle(reinterpret_cast<std::intptr_t>(status));
  os::NotifyServiceStarting(kStartWaitHintMs);
  ::SetCurrentDirectoryW(gHome.c_str());
  try {
    gExitCode = (*gBody)();
  } catch (...) {
    gExitCode = 1;
  }
  // A run that failed (the core could not be built, the instance guard could not be taken) ends
  // with a non-zero code: the manager is told so, not a clean stop.
  os::NotifyServiceStopped(static_cast<unsigned>(gExitCode));
  os::UseServiceStatusHandle(0);
}

}  // namespace

// The shutdown notices stop the service as a stop does (the orderly stop keeps the replies still
// waiting for the platform), told apart so that the log says the system is shutting down. With the
// pre-shutdown notice accepted, the manager sends it first and waits for the stop up to the
// service's pre-shutdown time-out; the plain shutdown notice that may follow finds the stop under way.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      os::NotifyServiceStopping("");
      Deliver(TRequest::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      os::NotifyServiceStopping("");
      Deliver(TRequest::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE: Deliver(TRequest::Pause); return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE: Deliver(TRequest::Resume); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int RunService(const std::string& name, const std::filesystem::path& home, const std::function<int()>& body) {
  gName = os::Wide(name);
  gHome = home;
  gBody = &body;
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), ServiceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return gExitCode;
  if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  // Not started by the control manager: a run in a console.
  ::SetConsoleCtrlHandler(OnConsole, TRUE);
  return body();
}

struct TControlWatch::TImpl {
  TControlHandlers handlers;
};

TControlWatch::TControlWatch(boost::asio::io_context& context, TControlHandlers handlers)
    : fImpl(std::make_unique<TImpl>(TImpl{std::move(handlers)})) {
  TLockGuard lock(gWatchLock);
  gContext = &context;
  gHandlers = &fImpl->handlers;
  gStopped = false;
}

TControlWatch::~TControlWatch() { Cancel(); }

void TControlWatch::Cancel() {
  TLockGuard lock(gWatchLock);
  if (gHandlers == &fImpl->handlers) {
    gContext = nullptr;
    gHandlers = nullptr;
  }
}

}  // namespace vantrel
