// TLocalServiceControl: the service control of machines where no system service manager runs. A
// service is registered by a record file in the registry folder; starting it runs the executable
// as a process of its own with --home; the service's own state file in its home folder, checked
// against the process that wrote it, gives the state; stopping sends SIGTERM. Used by one thread
// at a time (see ServiceControl.h).
//
// A record is "<registry>/<name>.record", UTF-8, one "key=value" per line ending in LF: name,
// display, executable (absolute), home (absolute), description. It is written whole beside itself
// and renamed over, so a reader never meets half a record. The registry folder is the option given
// (kestrin: --registry, else $KESTRIN_REGISTRY, else /var/lib/vantrel/kestrin).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "manager/ServiceControl.h"

namespace vantrel::manager {

class TLocalServiceControl final : public TServiceControl {
 public:
  // `registryFolder` holds the records (made when the first service is registered);
  // `serviceHome` is the home folder a newly registered service is given.
  TLocalServiceControl(std::filesystem::path registryFolder, std::filesystem::path serviceHome, THSLog* log);

  bool InstallServices(const std::string& name, const std::string& displayName,
                       const std::filesystem::path& executable) override;
  bool StartServices(const std::string& name) override;
  bool StopServices(const std::string& name) override;
  TServiceStat QueryServiceState(const std::string& name) override;
  bool UnInstallServices(const std::string& name) override;
  bool WriteDescription(const std::string& name, const std::string& description) override;
  bool CheckAccess(std::string& reason) override;
  std::string_view BackendName() const override { return "local"; }

  // The record of service `name` (for people and tests).
  std::filesystem::path RecordPath(const std::string& name) const;

 private:
  struct TRecord {
    std::string name;
    std::string displayName;
    std::filesystem::path executable;
    std::filesystem::path home;
    std::string description;
  };
  // The process we started and that has not yet reported itself in its state file.
  struct TPendingStart {
    std::string name;
    int pid = 0;
  };

  // False when there is no record; throws when one exists but cannot be read.
  bool ReadRecord(const std::string& name, TRecord& record) const;
  TRecord RequireRecord(const std::string& name) const;
  void WriteRecord(const TRecord& record) const;
  // The state of a registered service, and the live process behind it (0: none).
  TServiceStat StateOf(const TRecord& record, int& pid);
  bool SendStop(const TRecord& record, std::string& error);
  bool Fail(const char* routine, const std::string& what);

  std::filesystem::path fRegistry;
  std::filesystem::path fHome;
  THSLog* fLog;
  std::optional<TPendingStart> fPending;
  std::string fLastQueryError;  // a failing query is logged when its reason changes, not every second
};

}  // namespace vantrel::manager
