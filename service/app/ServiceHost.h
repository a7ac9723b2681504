// TServiceHost: the thin layer between the operating system and the application core. It builds the
// factory when the service starts, retries the start-up steps every 25 passes of its 200 ms loop
// until they succeed, writes the status line every 60 s, and tears the core down when the service
// stops. Everything here runs on the one service thread, except ServicePause/ServiceContinue/
// ServiceShutdown (main's signal and control handling), which only log.
//
// With EnableStateReports it also tells a service manager (sd_notify under systemd) and the state
// file in the home folder what the service is doing: start pending in ServiceCreate, running as
// ServiceExecute begins, stop pending as ServiceStop begins, stopped in ServiceDestroy. main calls
// ServiceCreate and ServiceDestroy before the service thread starts and after it has ended, so the
// reports never overlap.
//
// ServiceInstall and ServiceUninstall register the service with the system's service manager and
// remove it (the command line's --install / --uninstall), on the main thread of a process that
// does not run the service.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "service/app/AppLifecycle.h"
#include "service/app/Environment.h"
#include "service/core/Clock.h"
#include "service/core/ServiceStateFile.h"

namespace vantrel {

class TServiceHost {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{200};
  static constexpr int kRetryPasses = 25;
  static constexpr std::chrono::seconds kStatusInterval{60};
  static constexpr const char* kServiceName = "TAVOPlatVantrel";
  static constexpr const char* kServiceDescription = "Corvel(电控前置)服务程序，提供通讯服务、业务服务等";

  // `env` and what it refers to outlive the host.
  TServiceHost(const TEnvironment& env, TCoreOptions coreOptions);
  ~TServiceHost();
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  void ServiceCreate();
  void ServiceDestroy();
  // Builds the factory; false when the core could not be built (the error is logged).
  bool ServiceStart();
  // Runs passes every 200 ms until `stop` is requested, then stops the service.
  void ServiceExecute(std::stop_token stop);
  // One pass of the loop (what follows each 200 ms sleep).
  void RunPass();
  void ServiceStop();
  void ServicePause();
  void ServiceContinue();
  // The system is shutting down: logs "ServiceShutdown". The caller then stops the service as for
  // any stop (ServiceExecute ends and ServiceStop tears the core down).
  void ServiceShutdown();

  bool FactoryReady() const { return fFactoryReady; }
  // The core, once ServiceStart has built it and until ServiceStop; else null. Service thread, or
  // main while the service thread does not run.
  TAppRunClass* RunClass() const { return fFactory ? fFactory->RunClass() : nullptr; }

  // Reports the service's transitions from now on to the service manager and to `stateFile`.
  // Call before ServiceCreate; without it nothing is reported (tests, --install).
  void EnableStateReports(const std::filesystem::path& stateFile);

  // The account the installed service runs as.
  static constexpr const char* kServiceUser = "vantrel";
  struct TInstallAccount {
    std::string name = kServiceUser;
    bool createWhenMissing = true;  // false: named by --user, so it must exist
    // Makes the missing account (useradd); tests stand in for it, never creating a user.
    std::function<bool(const std::string& name, const std::filesystem::path& home, std::string& error)> create;
  };

  // Registers this executable, run with `--home <home>`, as the service `name` (kServiceName, or
  // another for a second instance on the machine) in `unitFolder`, run as `account` (made when
  // missing and allowed), which is given the home folder and everything in it; logs
  // "ServiceBeforeInstall" and, when it worked, "ServiceAfterInstall". `done` gets a line for
  // people per step; false with `error` (also logged) when a step failed, the name is not a valid
  // service name, or the account cannot reach the home folder.
  bool ServiceInstall(const std::filesystem::path& home, const std::filesystem::path& unitFolder,
                      const TInstallAccount& account, std::vector<std::string>& done, std::string& error,
                      const std::string& name = kServiceName);
  // Removes the registration of the service `name` from `unitFolder`; logs "ServiceBeforeUninstall"
  // and, when it worked, "ServiceAfterUninstall". False with `error` (also logged) when there was
  // none.
  bool ServiceUninstall(const std::filesystem::path& unitFolder, std::vector<std::string>& done,
                        std::string& error, const std::string& name = kServiceName);
  // A service name that can name a unit file: 1 to 64 letters, digits, '_', '-', '.' or '@', not
  // starting with '.' (so it never reaches outside the unit folder).
  static bool ValidServiceName(const std::string& name);

 private:
  void ReportState(TServiceState state);

  const TEnvironment fEnv;
  TCoreOptions fCoreOptions;
  TClock& fClock;
  std::unique_ptr<TAppFactory> fFactory;
  bool fFactoryReady = false;
  int fRetryCounter = 0;
  bool fStopped = false;
  std::optional<TClock::SteadyTime> fLastStatus;
  static constexpr int kSamplePasses = 5;  // the metrics' gauges are sampled once a second
  int fSamplePasses = 0;
  std::optional<TServiceStateFile> fStateFile;  // set: reports enabled
};

}  // namespace vantrel
