// TScmServiceControl: the service-control routines over Windows' service control manager
// (OpenSCManagerW, CreateServiceW, OpenServiceW, StartServiceW, ControlService, QueryServiceStatus,
// DeleteService), the description in the service's registry key. Each routine opens the manager
// and the service, closes every handle it opened, writes a failure as one line to its log and
// returns false (or state 0); nothing throws. Windows build only. Used by one thread at a time.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "manager/ServiceControl.h"

namespace vantrel::manager {

class TScmServiceControl final : public TServiceControl {
 public:
  // Opens the local control manager with `access`; null with the thread's last error set when it
  // is refused. The default is OpenSCManagerW itself; tests hand in one that refuses like Windows
  // does for an account without the right to manage services.
  using TOpenManager = std::function<SC_HANDLE(DWORD access)>;

  explicit TScmServiceControl(THSLog* log, TOpenManager openManager = nullptr);

  // Own process, interacting with the desktop (110H), started automatically, errors ignored, run as
  // LocalSystem, the command line the executable's path in double quotes. False when it exists.
  bool InstallServices(const std::string& name, const std::string& displayName,
                       const std::filesystem::path& executable) override;
  bool StartServices(const std::string& name) override;
  bool StopServices(const std::string& name) override;
  TServiceStat QueryServiceState(const std::string& name) override;
  bool UnInstallServices(const std::string& name) override;
  // "Description" in HKLM\SYSTEM\CurrentControlSet\Services\<name>, a key that must exist.
  bool WriteDescription(const std::string& name, const std::string& description) override;
  // Whether the control manager opens with full access.
  bool CheckAccess(std::string& reason) override;
  std::string_view BackendName() const override { return "scm"; }

 private:
  bool Fail(const char* routine, const std::string& what);

  THSLog* fLog;
  TOpenManager fOpenManager;
  std::string fLastQueryError;  // a failing query is logged once, not every second
};

}  // namespace vantrel::manager
