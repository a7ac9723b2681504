// How the system runs the service and asks it to stop, pause or continue; one implementation per
// system.
// - POSIX (ServiceControl_posix.cpp): the process is the service, whoever started it; SIGTERM and
//   SIGINT stop it, SIGUSR1 pauses it, SIGUSR2 continues it.
// - Windows (ServiceControl_windows.cpp): started by the control manager, the body runs inside
//   ServiceMain, which reports start pending (with a wait hint) before it and stopped after it
//   (with the body's exit code: a non-zero one as a service-specific exit code, a failure to the
//   manager), and the manager's stop, pre-shutdown and shutdown, pause and continue arrive here;
//   started from a console (a try-out), the body runs at once and Ctrl-C, Ctrl-Break or closing
//   the console stop it.
// RunService is called once, on the main thread; the handlers run on the thread of the io_context
// given to TControlWatch.
#pragma once

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vantrel {

struct TControlHandlers {
  std::function<void()> stop;
  std::function<void()> pause;
  std::function<void()> resume;
  // The system is shutting down (Windows: the control manager's pre-shutdown or shutdown notice):
  // a stop like the other, which the handler may tell apart. Empty: `stop` runs. Never on POSIX,
  // where a shutdown stops the service with the same SIGTERM as any stop.
  std::function<void()> shutdown;
};

// Runs `body` as the service `name` and returns its exit code (under the Windows control manager
// also reported with the stopped state: 0 a clean stop, any other value the service's own exit
// code of a failed run). Under the Windows control manager the current folder is made `home`
// first (the manager starts services in the system folder; systemd does the same through the
// unit's WorkingDirectory=), so that what is kept relative to it, such as the crash reports, lands
// in the home folder.
int RunService(const std::string& name, const std::filesystem::path& home, const std::function<int()>& body);

// Delivers the system's requests to `handlers` on `context` from construction to destruction (or
// Cancel). After a stop or shutdown request no further request is delivered.
class TControlWatch {
 public:
  TControlWatch(boost::asio::io_context& context, TControlHandlers handlers);
  ~TControlWatch();
  TControlWatch(const TControlWatch&) = delete;
  TControlWatch& operator=(const TControlWatch&) = delete;
  void Cancel();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

}  // namespace vantrel
