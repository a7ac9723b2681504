// vantrel: the service. Runs in the foreground as a daemon; SIGTERM/SIGINT stop it, SIGUSR1/SIGUSR2
// pause and continue it. The main thread runs an io_context for procedures posted to it (and the
// signal handling); the service thread runs the host loop.
#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "service/app/AppCore.h"
#include "service/app/Environment.h"
#include "service/app/HostControls.h"
#include "service/app/ServiceHost.h"
#include "service/app/ServiceRun.h"
#include "service/check/SelfCheck.h"
#include "service/core/AppPath.h"
#include "service/core/CrashReport.h"
#include "service/core/DebugOutput.h"
#include "service/core/HomeFolder.h"
#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceStateFile.h"
#include "service/core/StopSignal.h"
#include "service/core/Utilities.h"
#include "service/core/os/ServiceRegistration.h"
#include "service/core/os/SingleInstance.h"
#include "service/core/os/SystemInfo.h"
#include "service/os/ServiceControl.h"
#include "service/core/Utf8Path.h"
#include "service/core/os/CommandLine.h"
#include "service/core/os/ThreadSignalStack.h"

namespace {

constexpr const char* kMutexName = "TAVO_PLAT_Vantrel_Mutex";

// The run's exit codes (under the Windows control manager the service's own exit code, which
// `sc query` shows as SERVICE_EXIT_CODE): the core could not be built (SYS.log says why), and the
// single-instance guard could not be taken (standard error says why; SYS.log has nothing).
constexpr int kExitStartFailed = 1;
constexpr int kExitNoInstanceGuard = 3;

// --install / --uninstall: registers the service with systemd or removes it, logging to SYS.log of
// the home folder, and says on standard output what was done.
int RegisterService(bool install, const std::filesystem::path& home, const std::filesystem::path& unitDir,
                    const std::string& name, const std::string& user) {
  vantrel::TServiceLogs logs;
  vantrel::TStopSignal closing;
  const vantrel::TEnvironment env{vantrel::SystemClock(), closing, vantrel::metrics::ServiceMetrics(), &logs};
  vantrel::TServiceHost host(env, {});
  host.ServiceCreate();
  std::vector<std::string> done;
  std::string error;
  vantrel::TServiceHost::TInstallAccount account;
  if (!user.empty()) {
    account.name = user;
    account.createWhenMissing = false;
  }
  const bool ok = install ? host.ServiceInstall(home, unitDir, account, done, error, name)
                          : host.ServiceUninstall(unitDir, done, error, name);
  host.ServiceDestroy();
  for (const auto& line : done) std::cout << line << "\n";
  if (!ok) std::cerr << "vantrel: " << error << "\n";
  return ok ? 0 : 1;
}

// --print-unit: the unit that --install writes, on standard output, without writing anything (a
// package ships it in /usr/lib/systemd/system). Needs --home.
int PrintUnit(const std::string& home, const std::string& name, const std::string& user,
              const std::string& executable) {
  vantrel::os::TServiceDefinition definition;
  definition.name = name;
  definition.description = vantrel::TServiceHost::kServiceDescription;
  definition.executable = executable.empty() ? vantrel::os::CurrentExecutable() : vantrel::PathFromUtf8(executable);
  if (home.empty() || !vantrel::PathFromUtf8(home).is_absolute() || !definition.executable.is_absolute()) {
    std::cerr << "vantrel: --print-unit needs an absolute --home and executable\n";
    return 2;
  }
  definition.workingFolder = vantrel::PathFromUtf8(home).lexically_normal();
  definition.arguments = {"--home", vantrel::Utf8OfPath(definition.workingFolder)};
  definition.user = user.empty() ? vantrel::TServiceHost::kServiceUser : user;
  std::string text;
  std::string error;
  if (!vantrel::os::ServiceDefinitionText(definition, text, error)) {
    std::cerr << "vantrel: " << error << "\n";
    return 1;
  }
  std::cout << text;
  return 0;
}

// The service's run: its process-wide objects, the host and its thread, until a stop request.
int RunBody(const std::filesystem::path& homePath) {
  // Process-wide objects, in order; they live until the end of the run. The environment is what
  // every object below shares: the clock, the closing signal, the metrics' series and the logs.
  vantrel::TServiceLogs logs;
  vantrel::TStopSignal closing;
  const vantrel::TEnvironment env{vantrel::SystemClock(), closing, vantrel::metrics::ServiceMetrics(), &logs};

  // Single instance (per home folder on Linux, per computer on Windows): a second copy ends at
  // once, silently.
  vantrel::os::TSingleInstance instance;
  const auto instanceResult = instance.Acquire(kMutexName, homePath);
  if (instanceResult == vantrel::os::TSingleInstance::TResult::Held) return 0;
  if (instanceResult == vantrel::os::TSingleInstance::TResult::Failed) {
    std::cerr << "vantrel: cannot take the instance lock in " << vantrel::Utf8OfPath(homePath) << ": "
              << instance.LastError() << "\n";
    return kExitNoInstanceGuard;
  }
  // Before the service's threads start: a crash from here on leaves a report in EurekaLog.
  vantrel::InstallCrashReport(homePath);

  vantrel::WriteLogF(vantrel::GLogSys, vantrel::TQLogLevel::llMessage, "最大打开文件数-{}",
                     vantrel::os::RaiseOpenFileLimit());

  boost::asio::io_context mainContext;
  auto work = boost::asio::make_work_guard(mainContext);

  // The run's objects and the core's parts bound to them (TServiceRun): made before the core, freed
  // after it.
  vantrel::TServiceRun run(env, homePath, [&mainContext](std::function<void()> procedure) {
    boost::asio::post(mainContext, std::move(procedure));
  });
  {
    vantrel::TCoreOptions coreOptions;
    coreOptions.parts = run.CoreParts();
    vantrel::TServiceHost host(env, std::move(coreOptions));
    host.EnableStateReports(vantrel::TServiceStateFile::PathInHome(homePath));
    host.ServiceCreate();
    if (!host.ServiceStart()) {
      host.ServiceDestroy();
      std::cerr << "vantrel: the service could not start; see " << vantrel::Utf8OfPath(homePath / "log" / "SYS.log") << "\n";
      return kExitStartFailed;
    }
    // The bounds of [LIMIT] and the [METRICS] parts are known once Config.INI has been read.
    run.Configure(host.RunClass());
    std::jthread serviceThread([&](std::stop_token stop) {
      const vantrel::os::TThreadSignalStack signalStack;  // a crash report even when its stack overflows
      host.ServiceExecute(stop);
      boost::asio::post(mainContext, [&] { work.reset(); mainContext.stop(); });
    });
    // Stop, pause and continue, from signals (Linux) or the control manager (Windows, which also
    // sends its shutdown notices: logged, then the same orderly stop, so that the replies still
    // waiting are kept).
    vantrel::TControlWatch controls(mainContext,
                                    vantrel::HostControlHandlers(host, [&serviceThread] { serviceThread.request_stop(); }));
    mainContext.run();
    controls.Cancel();
    serviceThread.join();
    // The core went at the end of the service thread: what still waits gets iReadingStopWait.
    run.StopReadings();
    host.ServiceDestroy();
    run.EndMetrics();
  }
  return 0;
}

// What the command line asks for.
struct TCommandLine {
  std::string home;
  bool showVersion = false;
  bool debugOutput = false;
  bool initHome = false;
  bool install = false;
  bool uninstall = false;
  std::string unitDir = vantrel::Utf8OfPath(vantrel::os::DefaultServiceFolder());
  std::string serviceName = vantrel::TServiceHost::kServiceName;
  std::string user;
  bool printUnit = false;
  std::string unitExecutable;
  bool check = false;
  bool checkJson = false;
};

void AddOptions(CLI::App& app, TCommandLine& c) {
  app.add_option("--home", c.home, "Home folder (Config.INI, config/, log/); default: $VANTREL_HOME or the "
                                   "folder of the executable");
  app.add_flag("--version", c.showVersion, "Print the version and exit");
  app.add_flag("--debug-output", c.debugOutput, "Copy every log text to standard error");
  app.add_flag("--init-home", c.initHome, "Create the home folder with default Config.INI and config/Database.ini "
                                          "where missing, then exit");
  app.add_flag("--install", c.install, "Write the systemd unit that runs this executable with --home as its own "
                                       "user (with CAP_SYS_TIME only, sandboxed), give that user the home folder, "
                                       "reload systemd if it runs, then exit");
  app.add_flag("--uninstall", c.uninstall, "Remove the systemd unit, then exit");
  app.add_option("--unit-dir", c.unitDir, "Folder of the unit (default /etc/systemd/system)")->type_name("DIR");
  app.add_option("--service-name", c.serviceName,
                 "Name of the service for --install/--uninstall (default TAVOPlatVantrel; another name for a "
                 "second instance on the machine, each with its own --home)")
      ->type_name("NAME");
  app.add_option("--user", c.user,
                 "For --install: the existing user the service runs as (default: the system user vantrel, "
                 "created when missing)")
      ->type_name("NAME");
  app.add_flag("--print-unit", c.printUnit,
               "Print the systemd unit --install would write (for --home, --user, --service-name) and exit; "
               "for packagers");
  app.add_option("--unit-executable", c.unitExecutable,
                 "For --print-unit: the executable the unit starts (default: this one)")
      ->type_name("PATH");
  app.add_flag("--check", c.check,
               "Say, one line each, whether the settings, the two ports, the database, the platform's HTTPS and "
               "WebSocket, the clock and the log folder would work, without starting the service or changing "
               "anything (it may run meanwhile); exit status 0 only when all pass");
  app.add_flag("--json", c.checkJson, "With --check: one JSON object (a member per check with ok and text)");
}

// Carries out what the command line asks for once parsed; the process's exit status.
int RunCommandLine(TCommandLine c) {
  if (c.printUnit) return PrintUnit(c.home, c.serviceName, c.user, c.unitExecutable);
  if (c.install && c.uninstall) {
    std::cerr << "vantrel: --install and --uninstall cannot be given together\n";
    return 2;
  }

  if (c.showVersion) {
    std::cout << "vantrel " << vantrel::GetFileVersionStr() << "\n";
    return 0;
  }
  if (c.home.empty()) {
    c.home = vantrel::os::EnvironmentText("VANTREL_HOME");
  }
  vantrel::TAppPara::SetAppPath(c.home.empty() ? vantrel::TAppPara::ExecutableFolder()
                                               : vantrel::PathFromUtf8(c.home));
  const std::filesystem::path homePath = vantrel::TAppPara::HomePath();

  if (c.initHome) {
    std::vector<std::filesystem::path> created;
    std::string error;
    if (!vantrel::PrepareHome(homePath, created, error)) {
      std::cerr << "vantrel: " << error << "\n";
      return 1;
    }
    for (const auto& file : created) std::cout << "created " << vantrel::Utf8OfPath(file) << "\n";
    return 0;
  }
  vantrel::SetDebugOutput(c.debugOutput);
  if (c.check) {
    return vantrel::check::SelfCheckMain(homePath, vantrel::SystemClock(), c.checkJson, std::cout,
                                         {.instanceName = kMutexName});
  }
  if (c.checkJson) {
    std::cerr << "vantrel: --json goes with --check\n";
    return 2;
  }
  if (c.install || c.uninstall) return RegisterService(c.install, homePath, c.unitDir, c.serviceName, c.user);

  return vantrel::RunService(c.serviceName, homePath, [&homePath] { return RunBody(homePath); });
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::os::TuneAllocator();
  CLI::App app{"vantrel: the front-end server between a cloud platform and the prepaid electricity meters of a\n"
               "site. It relays the platform's commands to the meters (over TCP, directly or through gateways),\n"
               "reads every meter on its own timers and keeps the last reading in a local database.",
               "vantrel"};
  TCommandLine commandLine;
  AddOptions(app, commandLine);
  vantrel::os::TUtf8Arguments arguments(argc, argv);  // UTF-8 on Windows too (a Chinese --home)
  CLI11_PARSE(app, arguments.Count(), arguments.Values());
  return RunCommandLine(std::move(commandLine));
}
