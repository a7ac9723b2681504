// TSystemdServiceControl: the service control where systemd is the init system. The service is the
// unit "<name>.service": registering writes it the way `vantrel --install` does (and has systemd
// reload and enable it), starting and stopping are unit jobs asked for over D-Bus (sd-bus), the
// state comes from the unit's ActiveState/SubState, removing stops, disables and deletes the unit.
// Each routine opens its own bus connection and closes it. Used by one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "manager/ServiceControl.h"

namespace vantrel::manager {

class TSystemdServiceControl final : public TServiceControl {
 public:
  // `unitFolder`: where unit files are written (systemd's own folder unless a test says otherwise);
  // `serviceHome`: the home folder the service is given (--home and its working folder).
  TSystemdServiceControl(std::filesystem::path unitFolder, std::filesystem::path serviceHome, THSLog* log);

  bool InstallServices(const std::string& name, const std::string& displayName,
                       const std::filesystem::path& executable) override;
  bool StartServices(const std::string& name) override;
  bool StopServices(const std::string& name) override;
  TServiceStat QueryServiceState(const std::string& name) override;
  bool UnInstallServices(const std::string& name) override;
  bool WriteDescription(const std::string& name, const std::string& description) override;
  bool CheckAccess(std::string& reason) override;
  std::string_view BackendName() const override { return "systemd"; }

 private:
  bool Fail(const char* routine, const std::string& what);

  std::filesystem::path fUnitFolder;
  std::filesystem::path fHome;
  THSLog* fLog;
  std::string fLastQueryError;  // a failing query is logged when its reason changes, not every second
};

}  // namespace vantrel::manager
