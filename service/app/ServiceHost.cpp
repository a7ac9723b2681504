/*
 * Drives the service from one thread: it makes the factory, then wakes at a fixed interval to try
 * the start-up steps, sample the metrics and log a status line until it is told to stop.
 * ServiceStart only builds the core; the steps themselves run in RunPass, so Running is reported
 * before they have succeeded. ServiceStop frees the factory, whose destructor takes the core down.
 * Installing and uninstalling stand apart: they use no factory and hand their errors back as text.
 */
#include "service/app/ServiceHost.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/os/ServiceNotify.h"
#include "service/core/os/ServiceAccount.h"
#include "service/core/os/ServiceRegistration.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace {
void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// The home folder as written into the registration: absolute, without a trailing separator.
std::filesystem::path CleanFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) absolute = folder.lexically_normal();
  // After normalising, a path that ends in a separator has an empty file name, so /srv/app/
  // becomes /srv/app. The root has no file name either and is returned as it is.
  return absolute.has_filename() || absolute == absolute.root_path() ? absolute : absolute.parent_path();
}
}  // namespace

TServiceHost::TServiceHost(const TEnvironment& env, TCoreOptions coreOptions)
    : fEnv(env), fCoreOptions(std::move(coreOptions)), fClock(env.clock) {}

TServiceHost::~TServiceHost() {
  // ServiceExecute frees the factory when its loop ends, so this serves a host that was started
  // but never ran the loop.
  if (fFactory) ServiceStop();
}

void TServiceHost::ServiceCreate() {
  LogSys("ServiceCreate");
  ReportState(TServiceState::StartPending);
}

void TServiceHost::ServiceDestroy() {
  LogSys("ServiceDestroy");
  ReportState(TServiceState::Stopped);
}

bool TServiceHost::ServiceStart() {
  LogSys("ServiceStart 01");
  LogSys("ServiceStart 02");
  if (!fFactory) {
    LogSys("ServiceStart 03");
    try {
      // The options are copied, not moved, so another ServiceStart after a failed one still has
      // them whole.
      fFactory = std::make_unique<TAppFactory>(fEnv, fCoreOptions);
    } catch (const std::exception& e) {
      LogSys(fmt::format("ServiceStart Err - {}", e.what()));
    }
  }
  LogSys("ServiceStart 04");
  const bool started = fFactory != nullptr;
  LogSys(fmt::format("ServiceStart - {}", started ? "True" : "False"));
  return started;
}

void TServiceHost::ServiceExecute(std::stop_token stop) {
  ReportState(TServiceState::Running);
  while (fClock.SleepFor(kPassInterval, stop)) RunPass();
  // Called here so that the core is torn down on the same thread that ran its passes.
  ServiceStop();
}

void TServiceHost::RunPass() {
  if (!fFactoryReady) {
    // The counter is zero on the first pass, so the first attempt does not wait, and it returns to
    // zero after kRetryPasses passes. If that were 5, the attempts would fall on passes 1, 6 and
    // 11.
    if (fRetryCounter == 0 && fFactory) {
      std::string error;
      if (fFactory->Factory(error)) {
        LogSys("GAppFactory.Factory Succ");
        fFactoryReady = true;
      } else {
        LogSys(fmt::format("GAppFactory.Factory Err - {}", error));
        if (fStateFile) os::NotifyServiceStatus("Start-up steps failed, retrying every 5 s: " + error);
      }
    }
    if (++fRetryCounter >= kRetryPasses) fRetryCounter = 0;
  }
  // Does not wait for fFactoryReady, so a core whose start-up steps still fail is sampled too.
  if (++fSamplePasses >= kSamplePasses) {
    fSamplePasses = 0;
    if (TAppRunClass* core = RunClass(); core != nullptr) core->SampleMetrics();
  }
  if (fFactoryReady) {
    const auto now = fClock.Steady();
    // fLastStatus is empty until the first status, so that line comes in the very pass in which
    // Factory succeeds; later ones wait for kStatusInterval.
    if (!fLastStatus || now - *fLastStatus >= kStatusInterval) {
      if (TAppRunClass* core = RunClass(); core != nullptr) {
        const std::string status = core->GetThreadsInfo("; ");
        LogSys(status);
        if (fStateFile) os::NotifyServiceStatus("Running: " + status);
      }
      fLastStatus = now;
    }
  }
}

void TServiceHost::ServiceStop() {
  if (fStopped) return;
  // Set before the teardown and not cleared here, so a stop is logged and reported once for each
  // host.
  fStopped = true;
  LogSys("ServiceStop");
  // Reported first, because freeing the factory runs the whole teardown on this thread and returns
  // only when it is over.
  ReportState(TServiceState::StopPending);
  fFactory.reset();
  fFactoryReady = false;
}

// RunPass looks at no paused state, so the passes go on as before during a pause.
void TServiceHost::ServicePause() { LogSys("ServicePause"); }

void TServiceHost::ServiceContinue() { LogSys("ServiceContinue"); }

// Only writes the line; the stop itself comes from the shutdown handler, which calls the stop
// function next.
void TServiceHost::ServiceShutdown() { LogSys("ServiceShutdown"); }

void TServiceHost::EnableStateReports(const std::filesystem::path& stateFile) {
  fStateFile.emplace(stateFile);
}

void TServiceHost::ReportState(TServiceState state) {
  // Until EnableStateReports is called, neither the state file nor the service manager is told
  // anything.
  if (!fStateFile) return;
  fStateFile->Write(state, os::ProcessId());  // logs its own failure; the service goes on without it
  switch (state) {
    case TServiceState::StartPending:
      os::NotifyServiceStatus("Starting");
      break;
    case TServiceState::Running:
      // Readiness is given as the loop begins, so a long series of failed start-up attempts does
      // not hold up the manager's start.
      os::NotifyServiceReady("Running; waiting for the start-up steps");
      break;
    case TServiceState::StopPending:
      os::NotifyServiceStopping("Stopping");
      break;
    case TServiceState::Stopped:
    case TServiceState::Unknown:
      break;  // the manager sees the process end
  }
}

bool TServiceHost::ValidServiceName(const std::string& name) {
  // With the characters allowed below, which include no separator or space, a name stays a single
  // plain file name: vantrel@2 passes, while ../x and "a b" are refused.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  // Taken as unsigned char because isalnum is undefined for the negative values a plain char can
  // hold.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.' || c == '@';
  });
}

namespace {

// Finds (or makes) the account, checks it can reach the home folder and gives it the folder with
// everything in it (the log lines of this run included). Throws what stands in the way.
os::TAccount PrepareAccount(const TServiceHost::TInstallAccount& account, const std::filesystem::path& home,
                            std::vector<std::string>& done) {
  std::optional<os::TAccount> user = os::FindAccount(account.name);
  if (!user) {
    if (!account.createWhenMissing) throw std::runtime_error("there is no user " + account.name);
    std::string error;
    // A create function given with the account takes the place of the system call.
    const bool made = account.create ? account.create(account.name, home, error)
                                     : os::CreateSystemAccount(account.name, home, error);
    if (!made) throw std::runtime_error(error);
    // Looked up again because creating reports only success or an error text, while the steps
    // below need the account itself.
    user = os::FindAccount(account.name);
    if (!user) throw std::runtime_error("user " + account.name + " was created but cannot be found");
    done.push_back(fmt::format("created the system user {} for the service", account.name));
  }
  std::filesystem::path blocker;
  // Checked before the folder is made or handed over below, so an unreachable home is refused with
  // its ownership unchanged.
  if (!os::CanReach(*user, home, blocker)) {
    throw std::runtime_error(fmt::format(
        "user {} cannot reach {}: {} is closed to it; choose a home folder it can reach (such as "
        "/var/lib/vantrel) or another user with --user",
        user->name, Utf8OfPath(home), Utf8OfPath(blocker)));
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (GLogSys != nullptr) GLogSys->Flush();  // the log files of this run exist before they change hands
  std::string error;
  if (!os::GiveFolderTo(home, *user, error)) throw std::runtime_error(error);
  done.push_back(fmt::format("gave {} and its files to user {}", Utf8OfPath(home), user->name));
  return *user;
}

}  // namespace

// Goes from checks to changes: the name, the executable and the definition are tested first, then
// the account and folder are prepared, and the registration comes last. Steps already carried out
// are not undone when a later one fails; done still lists them for the caller.
bool TServiceHost::ServiceInstall(const std::filesystem::path& home, const std::filesystem::path& unitFolder,
                                  const TInstallAccount& account, std::vector<std::string>& done, std::string& error,
                                  const std::string& name) {
  LogSys("ServiceBeforeInstall");
  try {
    if (!ValidServiceName(name)) throw std::runtime_error("not a valid service name: " + name);
    os::TServiceDefinition definition;
    definition.name = name;
    definition.description = kServiceDescription;
    definition.executable = os::CurrentExecutable();
    if (definition.executable.empty()) throw std::runtime_error("cannot find the path of this executable");
    definition.workingFolder = CleanFolder(home);
    definition.arguments = {"--home", Utf8OfPath(definition.workingFolder)};
    definition.user = account.name;
    std::string text;
    // The text is not used afterwards: InstallService takes the definition, so this call serves to
    // find out early whether a valid one can be written.
    if (!os::ServiceDefinitionText(definition, text, error)) throw std::runtime_error(error);  // before any change
    // Nothing to find, make or hand over where the service runs as the system's own account.
    if (os::ServiceHasOwnAccount()) PrepareAccount(account, definition.workingFolder, done);
    if (!os::InstallService(definition, unitFolder, done, error)) throw std::runtime_error(error);
    std::error_code ec;
    // A missing Config.INI is a note, not a failure, as the service is registered by now. With ec
    // the test does not throw, and a folder that cannot be examined counts as having no file.
    if (!std::filesystem::exists(definition.workingFolder / "Config.INI", ec)) {
      done.push_back(fmt::format("note: {} has no Config.INI yet, so the service would run with every "
                                 "parameter at zero; create it with: {} --home {} --init-home",
                                 Utf8OfPath(definition.workingFolder), Utf8OfPath(definition.executable),
                                 Utf8OfPath(definition.workingFolder)));
    }
  } catch (const std::exception& e) {
    // The failures thrown above, those of PrepareAccount included, meet here, so the caller finds
    // the reason in error whichever step it came from.
    error = e.what();
    LogSys(fmt::format("TServiceHost.ServiceInstall Err - {}", error));
    return false;
  }
  LogSys("ServiceAfterInstall");
  return true;
}

bool TServiceHost::ServiceUninstall(const std::filesystem::path& unitFolder, std::vector<std::string>& done,
                                    std::string& error, const std::string& name) {
  LogSys("ServiceBeforeUninstall");
  // The same rule as at installation, applied before the name reaches UninstallService; a refused
  // name leaves done untouched.
  if (!ValidServiceName(name)) {
    error = "not a valid service name: " + name;
    LogSys(fmt::format("TServiceHost.ServiceUninstall Err - {}", error));
    return false;
  }
  if (!os::UninstallService(name, unitFolder, done, error)) {
    LogSys(fmt::format("TServiceHost.ServiceUninstall Err - {}", error));
    return false;
  }
  LogSys("ServiceAfterUninstall");
  return true;
}

}  // namespace vantrel
