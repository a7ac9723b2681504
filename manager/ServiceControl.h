// TServiceControl: the service-control routines of the manager tool (register, start, stop, query,
// remove the service), behind one interface with a backend per kind of machine: systemd over D-Bus
// where systemd is the init system, a local backend (a registration record and a process of its
// own) where it is not, and Windows' service control manager in the Windows build. Each routine catches its own failures, writes one line to the log it
// was given and returns its failure value (false, or state 0); nothing throws.
//
// The state codes are the ones the window shows, alike for every backend (the control manager's own). An object is used by one
// thread at a time (the window's); different objects may be used from different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {
class THSLog;
}

namespace vantrel::manager {

// The service's current state: 1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue
// pending, 6 pause pending, 7 paused; 0 when the service is missing or cannot be queried.
using TServiceStat = std::uint32_t;

inline constexpr TServiceStat kStateUnknown = 0;
inline constexpr TServiceStat kStateStopped = 1;
inline constexpr TServiceStat kStateStartPending = 2;
inline constexpr TServiceStat kStateStopPending = 3;
inline constexpr TServiceStat kStateRunning = 4;
inline constexpr TServiceStat kStateContinuePending = 5;
inline constexpr TServiceStat kStatePausePending = 6;
inline constexpr TServiceStat kStatePaused = 7;

class TServiceControl {
 public:
  virtual ~TServiceControl() = default;

  // Registers service `name` to run `executable`; false when it exists already or cannot be
  // registered. It does not start it.
  virtual bool InstallServices(const std::string& name, const std::string& displayName,
                               const std::filesystem::path& executable) = 0;
  // Asks for the service to start; true when the request was accepted (it does not wait for the
  // service to run). False when it is not registered or not stopped.
  virtual bool StartServices(const std::string& name) = 0;
  // Asks for the service to stop; true when the request was accepted (it does not wait).
  virtual bool StopServices(const std::string& name) = 0;
  // The current state code; 0 when the service is missing or any step fails.
  virtual TServiceStat QueryServiceState(const std::string& name) = 0;
  // Asks the service to stop (its result is not looked at), then removes the registration; true
  // when it was removed.
  virtual bool UnInstallServices(const std::string& name) = 0;
  // Sets the description people see for the registered service; false when it is not registered.
  virtual bool WriteDescription(const std::string& name, const std::string& description) = 0;
  // Whether this process may manage services here; false with `reason` for people when not.
  virtual bool CheckAccess(std::string& reason) = 0;
  // "systemd", "local" or "scm" (the Windows service control manager).
  virtual std::string_view BackendName() const = 0;
};

enum class TBackendChoice { Auto, Systemd, Local };

struct TServiceControlOptions {
  TBackendChoice backend = TBackendChoice::Auto;
  // The service's home folder, handed to it as --home when it is registered.
  std::filesystem::path serviceHome;
  // Local backend: the folder of the registration records.
  std::filesystem::path registryFolder;
  // systemd backend: the folder of the unit files (default /etc/systemd/system).
  std::filesystem::path unitFolder;
  // Where failures are written; null: nowhere.
  THSLog* log = nullptr;
};

// The local backend's default record folder, used when neither the option nor KESTRIN_REGISTRY
// names one.
inline constexpr const char* kDefaultRegistryFolder = "/var/lib/vantrel/kestrin";
inline constexpr const char* kRegistryEnvironment = "KESTRIN_REGISTRY";

// Whether systemd is the init system here (/run/systemd/system exists).
bool SystemdIsInit();

// The backend for `options` (Auto: systemd when it is the init system, local otherwise). Empty
// folders in `options` get their defaults. Never null.
std::unique_ptr<TServiceControl> MakeServiceControl(TServiceControlOptions options);

}  // namespace vantrel::manager
