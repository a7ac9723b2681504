// A service control that records the routines called and answers as a test tells it, for the
// window's tests. Used on the test's (GUI) thread only.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "manager/ServiceControl.h"

namespace vantrel::manager::test {

class TFakeServiceControl final : public TServiceControl {
 public:
  TServiceStat state = kStateUnknown;
  bool installResult = true;
  bool startResult = true;
  bool stopResult = true;
  bool uninstallResult = true;
  bool accessResult = true;
  std::string throwIn;  // the routine ("Install", "Start", ...) that raises instead of answering
  std::vector<std::string> calls;
  std::filesystem::path installedExecutable;
  std::string description;

  bool InstallServices(const std::string&, const std::string&, const std::filesystem::path& executable) override {
    installedExecutable = executable;
    Called("Install");
    return installResult;
  }
  bool StartServices(const std::string&) override { return Called("Start"), startResult; }
  bool StopServices(const std::string&) override { return Called("Stop"), stopResult; }
  TServiceStat QueryServiceState(const std::string&) override { return Called("Query"), state; }
  bool UnInstallServices(const std::string&) override { return Called("UnInstall"), uninstallResult; }
  bool WriteDescription(const std::string&, const std::string& text) override {
    Called("WriteDescription");
    description = text;
    return true;
  }
  bool CheckAccess(std::string& reason) override {
    if (!accessResult) reason = "no right to write the service records in /nowhere";
    return accessResult;
  }
  std::string_view BackendName() const override { return "fake"; }

 private:
  void Called(const std::string& routine) {
    calls.push_back(routine);
    if (routine == throwIn) throw std::runtime_error("boom");
  }
};

}  // namespace vantrel::manager::test
